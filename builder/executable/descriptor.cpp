#include "builder/executable/descriptor.h"

#include <algorithm>
#include <iterator>

#include "payload/embedded.h"
#include "builder/base/error.h"
#include "builder/pe/pe_format.h"

namespace onefile::pe {

std::optional<size_t> find_descriptor(const image& exe) {
  std::optional<size_t> found;
  for (const section& s : exe.sections()) {
    bool read_only_data = (s.characteristics & kSectionInitializedData) != 0 &&
                          (s.characteristics & (kSectionMemoryWrite | kSectionMemoryExecute)) == 0;
    if (!read_only_data || s.raw_size == 0 || s.name == kResourceSectionName || s.name == kPayloadSectionName) {
      continue;
    }
    const unsigned char* begin = exe.data() + s.raw_offset;
    const unsigned char* end = begin + std::min(s.raw_size, s.virtual_size);
    // The descriptor is 8-aligned in its section, as the compiler places it.
    for (const unsigned char* at = begin; (at = std::search(at, end, std::begin(kDescriptorTag),
                                                                   std::end(kDescriptorTag))) != end;
         ++at) {
      if ((at - begin) % 8 != 0 || static_cast<size_t>(end - at) < kDescriptorSize) continue;
      if (found) return std::nullopt;
      found = static_cast<size_t>(at - exe.data());
    }
  }
  return found;
}

std::optional<block_span> embedded_block(const unsigned char* data, size_t size) {
  std::optional<image> exe;
  try {
    exe.emplace(data, size);
  } catch (const error&) {
    return std::nullopt;
  }
  std::optional<size_t> descriptor = find_descriptor(*exe);
  if (!descriptor) {
    throw error("a Windows executable without the launcher's descriptor (not one onefile-pack wrote), so no "
                "payload block");
  }
  uint32_t rva = get32(data + *descriptor + kDescriptorBlockRva);
  uint64_t length = get64(data + *descriptor + kDescriptorBlockSize);
  if (rva == 0) {
    throw error("no payload block where the launcher reads it: its descriptor is empty, as in the bare stub (the "
                "launcher would say \"couldn't find attached data header\")");
  }
  std::optional<size_t> offset = length <= size ? exe->file_offset(rva, static_cast<size_t>(length)) : std::nullopt;
  if (!offset) throw error("the launcher's descriptor points beyond the file's data");
  return block_span{data + *offset, static_cast<size_t>(length)};
}

}  // namespace onefile::pe
