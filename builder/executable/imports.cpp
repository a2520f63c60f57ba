#include "builder/executable/imports.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "builder/base/error.h"
#include "builder/pe/pe_format.h"
#include "builder/base/files.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

constexpr size_t kImportDirectory = 1;
constexpr size_t kDelayImportDirectory = 13;
// IMAGE_IMPORT_DESCRIPTOR: 20 bytes, the name's RVA at 12; a zeroed one ends the table.
constexpr size_t kImportDescriptorSize = 20;
constexpr size_t kImportName = 12;
// The delay-load descriptor: 32 bytes, the name's RVA at 4.
constexpr size_t kDelayDescriptorSize = 32;
constexpr size_t kDelayName = 4;
// Longer names are no DLL's: a table that runs on is damage, not a list of imports.
constexpr size_t kLongestDllName = 260;
constexpr size_t kMostImports = 4096;

constexpr const char* kSystemDlls[] = {
#include "builder/executable/system_dlls.inc"
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A NUL-terminated name at `rva`, when it lies in one section's file data.
std::optional<std::string> name_at(const pe::image& image, uint32_t rva) {
  for (size_t length = 1; length <= kLongestDllName; ++length) {
    std::optional<size_t> at = image.file_offset(rva, length);
    if (!at) return std::nullopt;
    if (image.data()[*at + length - 1] == '\0') {
      return std::string(reinterpret_cast<const char*>(image.data() + *at), length - 1);
    }
  }
  return std::nullopt;
}

void read_table(const pe::image& image, size_t directory, size_t entry_size, size_t name_field,
                std::vector<std::string>& names) {
  pe::data_directory table = image.directory(directory);
  if (table.address == 0) return;
  for (size_t i = 0; i < kMostImports; ++i) {
    std::optional<size_t> at = image.file_offset(static_cast<uint32_t>(table.address + i * entry_size), entry_size);
    if (!at) return;
    const unsigned char* entry = image.data() + *at;
    if (std::all_of(entry, entry + entry_size, [](unsigned char b) { return b == 0; })) return;
    if (std::optional<std::string> name = name_at(image, pe::get32(entry + name_field))) names.push_back(*name);
  }
}

bool is_module_name(const std::u16string& name) {
  if (name.size() < 4) return false;
  std::u16string tail = name.substr(name.size() - 4);
  for (char16_t& c : tail) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return tail == u".dll" || tail == u".exe";
}

std::string last_level(const std::u16string& name) {
  size_t cut = name.find_last_of(u'\\');
  std::optional<std::string> utf8 = utf16_to_utf8(cut == std::u16string::npos ? name : name.substr(cut + 1));
  return utf8 ? *utf8 : std::string();
}

}  // namespace

std::vector<std::string> imported_dlls(const pe::image& image) {
  std::vector<std::string> names;
  read_table(image, kImportDirectory, kImportDescriptorSize, kImportName, names);
  read_table(image, kDelayImportDirectory, kDelayDescriptorSize, kDelayName, names);
  return names;
}

bool is_windows_system_dll(std::string_view name) {
  std::string lower = lower_ascii(name);
  if (starts_with(lower, "api-ms-win-") || starts_with(lower, "ext-ms-")) return true;
  return std::binary_search(std::begin(kSystemDlls), std::end(kSystemDlls), lower,
                            [](const auto& a, const auto& b) { return std::string_view(a) < std::string_view(b); });
}

std::vector<std::string> missing_import_warnings(const std::vector<packed_file>& files) {
  std::set<std::string> packed;
  for (const packed_file& file : files) packed.insert(lower_ascii(last_level(file.name)));
  std::vector<std::string> warnings;
  for (const packed_file& file : files) {
    if (!is_module_name(file.name)) continue;
    std::vector<std::string> names;
    try {
      mapped_file mapped(file.path);
      pe::image image(mapped.data(), mapped.size());
      if (image.machine() != pe::kMachineAmd64 || !image.is_pe32_plus()) continue;
      names = imported_dlls(image);
    } catch (const error&) {
      continue;  // not a module after all: a data file with a module's name
    }
    std::set<std::string> told;
    for (const std::string& dll : names) {
      std::string lower = lower_ascii(dll);
      if (packed.count(lower) != 0 || is_windows_system_dll(lower) || !told.insert(lower).second) continue;
      warnings.push_back(printable(file.name) + " imports " + printable(dll) +
                         ", which is neither packed nor part of Windows: unless the machine that runs it has "
                         "it, it will not start (\"Error, load DLL. ([Error 126] Module not found.)\"); pack it, "
                         "or link the module without it (MinGW: -static)");
    }
  }
  return warnings;
}

}  // namespace onefile
