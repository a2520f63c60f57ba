// The executable's resource section: the directory tree Windows searches (type, then
// name, then language) and the resources' data, for a section that the loader maps at
// `section_rva`.
#pragma once

#include <cstdint>
#include <vector>

#include "builder/base/files.h"

namespace onefile::pe {

inline constexpr uint16_t kResourceIcon = 3;
inline constexpr uint16_t kResourceGroupIcon = 14;
inline constexpr uint16_t kResourceVersion = 16;
inline constexpr uint16_t kResourceManifest = 24;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;

struct resource {
  uint16_t type;
  uint16_t id;
  bytes data;
};

// Every resource in language 0x0409, under its numeric type and id (no two alike);
// entries in ascending order as the loader's binary search expects; each resource's data
// 8-aligned. No time stamps.
bytes resource_section(std::vector<resource> resources, uint32_t section_rva);

}  // namespace onefile::pe
