/*
 * Scans each read-only initialized-data section of a parsed stub or executable for the descriptor
 * tag, skipping the writer's .rsrc and .payload, and returns the file offset of the single match
 * that counts.
 */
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
    // Stops at the smaller of raw and virtual size, so file padding past the section's memory size
    // is not searched.
    const unsigned char* end = begin + std::min(s.raw_size, s.virtual_size);
    // The descriptor is 8-aligned in its section, as the compiler places it.
    for (const unsigned char* at = begin; (at = std::search(at, end, std::begin(kDescriptorTag),
                                                                   std::end(kDescriptorTag))) != end;
         ++at) {
      if ((at - begin) % 8 != 0 || static_cast<size_t>(end - at) < kDescriptorSize) continue;
      // A second qualifying match makes the result ambiguous, so the search ends at once; ++at
      // still lets overlapping matches be found.
      if (found) return std::nullopt;
      found = static_cast<size_t>(at - exe.data());
    }
  }
  return found;
}

}  // namespace onefile::pe
