/*
 * Confirms that a module image is a 64-bit x86 PE DLL that exports run_code, and turns each
 * failure into a usage_error that begins with the caller's description of the module.
 * check_main_module maps the file at a path and passes its bytes to check_main_module_image. That
 * function parses the headers, then checks the machine and PE32+ format, then the DLL flag, and
 * the export names last. The export search turns every RVA into a file offset through file_offset
 * with a length, so a table or name that would run past the image counts as absent.
 */
#include "tools/executable/main_module_check.h"

#include <cstdio>
#include <cstring>

#include "tools/error.h"
#include "tools/executable/pe_format.h"
#include "tools/executable/pe_image.h"
#include "tools/files.h"
#include "tools/utf.h"

namespace onefile {
namespace {

constexpr char kEntryPoint[] = "run_code";

// The export directory: ..., NumberOfNames at 24, AddressOfNames at 32 (an array of
// RVAs of NUL-terminated names).
constexpr size_t kExportDirectorySize = 40;
constexpr size_t kExportNumberOfNames = 24;
constexpr size_t kExportAddressOfNames = 32;

bool exports_entry_point(const pe::image& dll) {
  pe::data_directory exports = dll.directory(pe::kExportDirectory);
  if (exports.address == 0) return false;
  std::optional<size_t> directory = dll.file_offset(exports.address, kExportDirectorySize);
  if (!directory) return false;
  const unsigned char* d = dll.data() + *directory;
  uint32_t count = pe::get32(d + kExportNumberOfNames);
  // count is widened to size_t before the multiply, so the byte length of the name array is not
  // computed in 32 bits.
  std::optional<size_t> names = dll.file_offset(pe::get32(d + kExportAddressOfNames), size_t{count} * 4);
  if (!names) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // sizeof kEntryPoint is 9, the name plus its NUL, so the memcmp matches only a name that ends
    // right after run_code; a name with fewer than 9 readable bytes is skipped, not treated as an
    // error.
    std::optional<size_t> name = dll.file_offset(pe::get32(dll.data() + *names + 4 * i), sizeof kEntryPoint);
    if (name && std::memcmp(dll.data() + *name, kEntryPoint, sizeof kEntryPoint) == 0) return true;
  }
  return false;
}

}  // namespace

void check_main_module(const std::string& path) {
  mapped_file file(path);
  check_main_module_image(file.data(), file.size(), "the main module " + printable(path));
}

void check_main_module_image(const unsigned char* data, size_t size, const std::string& shown) {
  std::optional<pe::image> dll;
  try {
    // A parse failure is rethrown as a usage_error, with the parser's message completing "<shown>
    // is ...".
    dll.emplace(data, size);
  } catch (const error& e) {
    throw usage_error(shown + " is " + e.what());
  }
  if (dll->machine() != pe::kMachineAmd64 || !dll->is_pe32_plus()) {
    char machine[16];
    std::snprintf(machine, sizeof machine, "0x%04x", dll->machine());
    throw usage_error(shown + " is not an x86-64 module (machine " + machine + "); the launcher is 64-bit");
  }
  if ((dll->file_characteristics() & pe::kFileDll) == 0) {
    throw usage_error(shown + " is not a DLL but a program; it must be a DLL that exports run_code");
  }
  if (!exports_entry_point(*dll)) throw usage_error(shown + " does not export run_code");
}

}  // namespace onefile
