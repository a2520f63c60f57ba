#include "builder/executable/main_module_check.h"

#include <cstdio>
#include <cstring>

#include "builder/base/error.h"
#include "builder/pe/pe_format.h"
#include "builder/pe/pe_image.h"
#include "builder/base/files.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

constexpr char kEntryPoint[] = "run_code";

// The export directory: ..., NumberOfNames at 24, AddressOfNames at 32 (an array of
// RVAs of NUL-terminated names).
constexpr size_t kExportDirectorySize = 40;
constexpr size_t kExportNumberOfNames = 24;
constexpr size_t kExportAddressOfNames = 32;

// Whether the DLL exports run_code; when it does not, `mangled` gets a C++ name for it
// that it exports instead (run_code declared without extern "C"), if it has one.
bool exports_entry_point(const pe::image& dll, std::string* mangled) {
  pe::data_directory exports = dll.directory(pe::kExportDirectory);
  if (exports.address == 0) return false;
  std::optional<size_t> directory = dll.file_offset(exports.address, kExportDirectorySize);
  if (!directory) return false;
  const unsigned char* d = dll.data() + *directory;
  uint32_t count = pe::get32(d + kExportNumberOfNames);
  std::optional<size_t> names = dll.file_offset(pe::get32(d + kExportAddressOfNames), size_t{count} * 4);
  if (!names) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t rva = pe::get32(dll.data() + *names + 4 * i);
    std::optional<size_t> name = dll.file_offset(rva, sizeof kEntryPoint);
    if (name && std::memcmp(dll.data() + *name, kEntryPoint, sizeof kEntryPoint) == 0) return true;
    // GCC's and MSVC's C++ names of a function run_code: "_Z8run_code..." and "?run_code@@...".
    for (const char* form : {"_Z8run_code", "?run_code@@"}) {
      size_t length = std::strlen(form);
      std::optional<size_t> at = dll.file_offset(rva, length);
      if (at && mangled->empty() && std::memcmp(dll.data() + *at, form, length) == 0) {
        for (size_t n = 0; n < 256; ++n) {
          std::optional<size_t> c = dll.file_offset(static_cast<uint32_t>(rva + n), 1);
          if (!c || dll.data()[*c] == 0) break;
          *mangled += static_cast<char>(dll.data()[*c]);
        }
      }
    }
  }
  return false;
}

}  // namespace

void check_main_module(const std::string& path) {
  mapped_file file(path);
  check_main_module_image(file.data(), file.size(), path);
}

void check_main_module_image(const unsigned char* data, size_t size, const std::string& path) {
  const std::string shown = "the main module " + printable(path);
  std::optional<pe::image> dll;
  try {
    dll.emplace(data, size);
  } catch (const error& e) {
    throw usage_error(shown + " is " + e.what());
  }
  if (dll->machine() == pe::kMachineI386) {
    // A 64-bit process cannot load 32-bit code; a 32-bit program, though, it can start.
    throw usage_error(shown + " is a 32-bit (x86) DLL, which the 64-bit launcher cannot load: build it for "
                      "x86-64, or pack a 32-bit program that does its work with --run");
  }
  if (dll->machine() != pe::kMachineAmd64 || !dll->is_pe32_plus()) {
    char machine[16];
    std::snprintf(machine, sizeof machine, "0x%04x", dll->machine());
    throw usage_error(shown + " is not an x86-64 module (machine " + machine + "); the launcher is 64-bit");
  }
  if ((dll->file_characteristics() & pe::kFileDll) == 0) {
    // Someone with a finished program reaches for --main first: name the way it goes in.
    throw usage_error(shown + " is not a DLL but a program; it must be a DLL that exports run_code; to pack a "
                      "program, use --run " + printable(base_name(path)) + " --dir FOLDER");
  }
  std::string mangled;
  if (!exports_entry_point(*dll, &mangled)) {
    if (!mangled.empty()) {
      throw usage_error(shown + " does not export run_code, only its C++ name " + printable(mangled) +
                        ": declare it extern \"C\"");
    }
    throw usage_error(shown + " does not export run_code");
  }
}

}  // namespace onefile
