// Finding the launcher's descriptor (payload/embedded.h) in a stub or a built executable.
#pragma once

#include <cstddef>
#include <optional>

#include "builder/pe/pe_image.h"

namespace onefile::pe {

// The sections the writer adds after the stub's.
inline constexpr char kResourceSectionName[] = ".rsrc";
inline constexpr char kPayloadSectionName[] = ".payload";

// The file offset of the one descriptor in `exe`'s read-only data, or nullopt when
// there is none or more than one (the tag would then not say which one is meant). The
// sections the writer adds are not searched: the payload may hold anything, another
// executable and its descriptor included.
std::optional<size_t> find_descriptor(const image& exe);

}  // namespace onefile::pe
