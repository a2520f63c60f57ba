/*
 * Builds a resource section from a flat list of resources. They are sorted by type then id,
 * grouped by type, and laid out as a three-level directory tree, then data entries, then 8-aligned
 * data. Every offset is computed before anything is written, so the writing loops must emit in
 * exactly the computed order. Directory offsets are section-relative, while data entries hold
 * RVAs, which is why section_rva is needed.
 */
#include "builder/executable/resource_section.h"

#include <algorithm>
#include <map>

#include "builder/base/error.h"
#include "builder/pe/pe_format.h"

namespace onefile::pe {
namespace {

constexpr size_t kDirectoryHeaderSize = 16;
constexpr size_t kDirectoryEntrySize = 8;
constexpr size_t kDataEntrySize = 16;
// The high bit on an entry's offset tells the loader it points to another directory, not a data
// entry.
constexpr uint32_t kSubdirectory = 0x80000000;

// Three entries take 16 + 3 * 8 = 40 bytes.
size_t directory_size(size_t entries) { return kDirectoryHeaderSize + entries * kDirectoryEntrySize; }

// A directory with `ids.size()` numbered entries (no named ones), each pointing at the
// offset beside it; `subdirectories` says whether those are directories or data entries.
void put_directory(bytes& out, const std::vector<std::pair<uint16_t, size_t>>& entries, bool subdirectories) {
  put32(out, 0);  // Characteristics
  put32(out, 0);  // TimeDateStamp
  put32(out, 0);  // MajorVersion, MinorVersion
  put16(out, 0);  // NumberOfNamedEntries
  put16(out, static_cast<uint16_t>(entries.size()));
  for (const auto& [id, offset] : entries) {
    put32(out, id);
    put32(out, static_cast<uint32_t>(offset) | (subdirectories ? kSubdirectory : 0));
  }
}

}  // namespace

bytes resource_section(std::vector<resource> resources, uint32_t section_rva) {
  // Ascending type, then id, gives the order the loader's binary search needs and puts duplicates
  // side by side for the check below.
  std::sort(resources.begin(), resources.end(),
            [](const resource& a, const resource& b) { return a.type != b.type ? a.type < b.type : a.id < b.id; });
  // std::map visits types in ascending order, so the indexes come out as 0..n-1 across all types,
  // the order of the language directories and data entries written later.
  std::map<uint16_t, std::vector<size_t>> by_type;  // type -> indexes into resources
  for (size_t i = 0; i < resources.size(); ++i) {
    if (i > 0 && resources[i].type == resources[i - 1].type && resources[i].id == resources[i - 1].id) {
      throw error("two resources of type " + std::to_string(resources[i].type) + " with id " +
                  std::to_string(resources[i].id));
    }
    by_type[resources[i].type].push_back(i);
  }

  // Layout: the root, the type directories, the language directories, the data entries,
  // then the data.
  size_t type_directories = directory_size(by_type.size());
  size_t language_directories = type_directories;
  for (const auto& [type, members] : by_type) language_directories += directory_size(members.size());
  // Each resource has its own one-entry language directory, 24 bytes.
  size_t data_entries = language_directories + resources.size() * directory_size(1);
  // With one resource: type directories at 24, language directories at 48, the data entry at 72,
  // data at align_up(88, 8) = 88.
  size_t data = align_up(data_entries + resources.size() * kDataEntrySize, 8);

  bytes out;
  std::vector<std::pair<uint16_t, size_t>> root;
  size_t next_type_directory = type_directories;
  for (const auto& [type, members] : by_type) {
    root.emplace_back(type, next_type_directory);
    next_type_directory += directory_size(members.size());
  }
  put_directory(out, root, true);
  size_t language_directory = language_directories;
  for (const auto& [type, members] : by_type) {
    std::vector<std::pair<uint16_t, size_t>> names;
    for (size_t index : members) {
      names.emplace_back(resources[index].id, language_directory);
      language_directory += directory_size(1);
    }
    put_directory(out, names, true);
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    // The i-th language directory points at the i-th data entry, matching the index order above.
    put_directory(out, {{kLanguageEnglishUs, data_entries + i * kDataEntrySize}}, false);
  }
  size_t at = data;
  for (const resource& r : resources) {
    // The data entry holds an RVA, so the section's RVA is added to the section offset.
    put32(out, static_cast<uint32_t>(section_rva + at));
    put32(out, static_cast<uint32_t>(r.data.size()));
    put32(out, 0);  // CodePage
    put32(out, 0);  // Reserved
    // Advances by the same 8-byte rounding the writing loop below applies, so recorded addresses
    // match the data's real places.
    at = align_up(at + r.data.size(), 8);
  }
  for (const resource& r : resources) {
    // After the data entries out.size() is data_entries + n * 16, so this first padding lands
    // exactly on `data`.
    out.resize(align_up(out.size(), 8), 0);
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

}  // namespace onefile::pe
