// What run mode takes from the program it carries: its icon and its version texts, read
// from the program's own resource section.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "builder/base/files.h"

namespace onefile {

struct program_resources {
  // The program's first icon group (by the loader's order: the lowest id, names first)
  // and its images, as an .ico file; nullopt when it has none.
  std::optional<bytes> icon_file;
  // Version texts from the first string table of its version resource, UTF-8; each
  // nullopt when absent, empty, or not a text the builder would take from a user
  // (control characters, too long).
  std::optional<std::string> company, product, description, copyright;
  // "A.B.C.D": the ProductVersion (FileVersion) text when it is exactly that (1 to 4
  // numbers), else the fixed file information's product (file) version numbers; nullopt
  // without a version resource.
  std::optional<std::string> version, file_version;
  // For `info`: the FileVersion and ProductVersion texts as they are.
  std::optional<std::string> file_version_text, product_version_text;
  // The InternalName and OriginalFilename texts (as the others): a build writes its
  // output's name there, which `build --like` carries to a new output.
  std::optional<std::string> internal_name, original_filename;
  // The requestedExecutionLevel of its manifest (RT_MANIFEST) when it names one of the
  // three levels; nullopt when it has none or the manifest is not well formed.
  std::optional<std::string> execution_level;
  // The manifest (RT_MANIFEST) as it is stored; nullopt when there is none.
  std::optional<std::string> manifest;
};


// Reads them from the PE image `data`. A resource section that does not parse gives no
// resources (never an error: the program is checked elsewhere, and its resources are
// a convenience).
program_resources read_program_resources(const unsigned char* data, size_t size);

}  // namespace onefile
