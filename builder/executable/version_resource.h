// The version resource (VS_VERSIONINFO), written byte by byte: free of time stamps and of
// any quoting or code-page question a resource script would raise; every text goes in as
// the exact UTF-16 it was given as.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "builder/base/files.h"

namespace onefile {

using version_parts = std::array<uint16_t, 4>;

// "a", "a.b", "a.b.c" or "a.b.c.d": decimal digits only, each part 0..65535, missing
// parts 0. Throws a usage error saying what is wrong otherwise, naming the text as `what`
// ("--file-version", say).
version_parts parse_version(std::string_view text, std::string_view what = "version");

struct version_strings {
  std::u16string company;
  std::u16string product;
  std::u16string description;
  std::u16string file_version;
  std::u16string product_version;
  std::u16string copyright;  // LegalCopyright; left out of the table when empty
  std::u16string internal_name;
  std::u16string original_filename;
};

// A VS_VERSIONINFO tree: the fixed part with `file` and `product` as the file and the
// product version, a StringFileInfo with one table for US English in UTF-16 (040904B0)
// and the matching VarFileInfo Translation. Throws when the texts do not fit its 16-bit
// lengths.
bytes version_info(const version_strings& strings, version_parts file, version_parts product);

}  // namespace onefile
