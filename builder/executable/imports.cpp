#include "builder/executable/imports.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>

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

// Which of Windows' two system folders have a module: System32 holds the 64-bit builds,
// SysWOW64 (on 64-bit Windows) the 32-bit ones.
constexpr unsigned kSystem32 = 1;
constexpr unsigned kSysWow64 = 2;
constexpr unsigned kBoth = kSystem32 | kSysWow64;

struct system_dll {
  const char* name;  // lower case; the table is sorted by it
  unsigned folders;
};

constexpr system_dll kSystemDlls[] = {
#include "builder/executable/system_dlls.inc"
};

// The lookup is a binary search.
constexpr bool sorted_without_repeats() {
  for (size_t i = 1; i < std::size(kSystemDlls); ++i) {
    if (!(std::string_view(kSystemDlls[i - 1].name) < std::string_view(kSystemDlls[i].name))) return false;
  }
  return true;
}
static_assert(sorted_without_repeats(), "system_dlls.inc is out of order: run scripts/gen-system-dlls.py");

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

void read_table(const pe::image& image, size_t directory, size_t entry_size, size_t name_field, bool delayed,
                std::vector<imported_dll>& names) {
  pe::data_directory table = image.directory(directory);
  if (table.address == 0) return;
  for (size_t i = 0; i < kMostImports; ++i) {
    std::optional<size_t> at = image.file_offset(static_cast<uint32_t>(table.address + i * entry_size), entry_size);
    if (!at) return;
    const unsigned char* entry = image.data() + *at;
    if (std::all_of(entry, entry + entry_size, [](unsigned char b) { return b == 0; })) return;
    if (std::optional<std::string> name = name_at(image, pe::get32(entry + name_field))) {
      names.push_back({*name, delayed});
    }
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

std::vector<imported_dll> imported_dlls(const pe::image& image) {
  std::vector<imported_dll> names;
  read_table(image, kImportDirectory, kImportDescriptorSize, kImportName, false, names);
  read_table(image, kDelayImportDirectory, kDelayDescriptorSize, kDelayName, true, names);
  return names;
}

bool is_windows_system_dll(std::string_view name, system_folder folder) {
  std::string lower = lower_ascii(name);
  if (starts_with(lower, "api-ms-win-") || starts_with(lower, "ext-ms-")) return true;
  const system_dll* found =
      std::lower_bound(std::begin(kSystemDlls), std::end(kSystemDlls), lower,
                       [](const system_dll& entry, const std::string& key) { return std::string_view(entry.name) < key; });
  if (found == std::end(kSystemDlls) || found->name != lower) return false;
  return (found->folders & (folder == system_folder::system32 ? kSystem32 : kSysWow64)) != 0;
}

dll_kind kind_of_dll(std::string_view name) {
  std::string lower = lower_ascii(name);
  if (lower.size() <= 4 || lower.compare(lower.size() - 4, 4, ".dll") != 0) return dll_kind::other;
  std::string stem = lower.substr(0, lower.size() - 4);
  // GCC's support libraries and MinGW-w64's threads, each named with its ABI number.
  for (const char* prefix : {"libgcc_s_", "libstdc++-", "libwinpthread-", "libgomp-", "libssp-", "libquadmath-",
                             "libatomic-", "libgfortran-"}) {
    if (starts_with(stem, prefix)) return dll_kind::mingw_runtime;
  }
  // Visual C++'s runtime, standard library, OpenMP, concurrency, MFC and ATL, each with its
  // version number (vcruntime140_1, msvcp140_atomic_wait, msvcr120, mfc140u); a 'd' at the
  // end is the debug build, as is the universal CRT's ucrtbased.
  if (stem == "ucrtbased") return dll_kind::visual_cpp_debug_runtime;
  for (std::string_view prefix : {"vcruntime", "msvcp", "msvcr", "concrt", "vcomp", "vccorlib", "mfc", "atl"}) {
    if (starts_with(stem, prefix) && stem.size() > prefix.size() && stem[prefix.size()] >= '0' &&
        stem[prefix.size()] <= '9') {
      return stem.back() == 'd' ? dll_kind::visual_cpp_debug_runtime : dll_kind::visual_cpp_runtime;
    }
  }
  return dll_kind::other;
}

std::vector<std::string> missing_import_warnings(const std::vector<packed_file>& files, size_t start) {
  std::map<std::string, std::vector<size_t>> packed;  // by last level, lower case
  for (size_t i = 0; i < files.size(); ++i) packed[lower_ascii(last_level(files[i].name))].push_back(i);
  std::vector<std::vector<imported_dll>> imports(files.size());
  // Windows looks for a 32-bit module's DLLs among the 32-bit ones: SysWOW64's.
  std::vector<system_folder> folders(files.size(), system_folder::system32);
  for (size_t i = 0; i < files.size(); ++i) {
    if (!is_module_name(files[i].name)) continue;
    try {
      mapped_file mapped(files[i].path);
      pe::image image(mapped.data(), mapped.size());
      if (image.machine() == pe::kMachineAmd64 && image.is_pe32_plus()) {
        imports[i] = imported_dlls(image);
      } else if (image.machine() == pe::kMachineI386 && !image.is_pe32_plus()) {
        imports[i] = imported_dlls(image);
        folders[i] = system_folder::syswow64;
      }
    } catch (const error&) {
      // not a module after all: a data file with a module's name
    }
  }

  // What is loaded with the module the application starts from: the packed DLLs it
  // imports, theirs in turn, and so on (delay-loaded ones wait for their first call).
  std::vector<bool> at_start(files.size(), false);
  std::vector<size_t> todo;
  if (start < files.size()) {
    at_start[start] = true;
    todo.push_back(start);
  }
  while (!todo.empty()) {
    size_t module = todo.back();
    todo.pop_back();
    for (const imported_dll& dll : imports[module]) {
      auto found = packed.find(lower_ascii(dll.name));
      if (dll.delayed || found == packed.end()) continue;
      for (size_t next : found->second) {
        if (!at_start[next]) {
          at_start[next] = true;
          todo.push_back(next);
        }
      }
    }
  }

  struct missing {
    std::string name;
    std::vector<size_t> importers;
    std::optional<size_t> stops_start;  // an importer loaded at the start, when one is
  };
  std::vector<missing> found;
  std::map<std::string, size_t> by_name;
  for (size_t i = 0; i < files.size(); ++i) {
    for (const imported_dll& dll : imports[i]) {
      std::string lower = lower_ascii(dll.name);
      if (packed.count(lower) != 0 || is_windows_system_dll(lower, folders[i])) continue;
      auto [at, added] = by_name.emplace(lower, found.size());
      if (added) found.push_back({dll.name, {}, std::nullopt});
      missing& m = found[at->second];
      if (m.importers.empty() || m.importers.back() != i) m.importers.push_back(i);
      if (!m.stops_start && at_start[i] && !dll.delayed) m.stops_start = i;
    }
  }

  std::vector<std::string> warnings;
  for (const missing& m : found) {
    size_t others = m.importers.size() - 1;
    std::string who = printable(files[m.stops_start.value_or(m.importers[0])].name);
    if (others > 0) who += " and " + std::to_string(others) + (others == 1 ? " other module" : " other modules");
    std::string text = printable(m.name);
    if (m.stops_start) {
      text += ", imported by " + who + ", is neither packed nor part of Windows: unless the machine that runs " +
              "the application has it, the application will not start";
      if (start == 0) text += " (\"Error, load DLL. ([Error 126] Module not found.)\")";
    } else {
      text += ", needed by " + who + ", is neither packed nor part of Windows: the application starts without " +
              "it, but unless the machine that runs it has it, " +
              (others == 0 ? "that module fails" : "those modules fail") + " to load";
    }
    switch (kind_of_dll(m.name)) {
      case dll_kind::visual_cpp_runtime:
        text += "; pack it (Microsoft lets the Visual C++ Redistributable's DLLs ship with an application), or "
                "have the machine install the Microsoft Visual C++ Redistributable";
        break;
      case dll_kind::visual_cpp_debug_runtime:
        text += "; it is Visual C++'s debug runtime, which only machines with Visual Studio have: pack a release "
                "build of the module";
        break;
      case dll_kind::mingw_runtime:
        text += "; link statically (MinGW: -static) or pack it";
        break;
      case dll_kind::other:
        text += "; pack it";
        break;
    }
    warnings.push_back(text);
  }
  return warnings;
}

}  // namespace onefile
