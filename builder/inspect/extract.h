// Writing a block's entries out as files, as the launcher would unpack them.
#pragma once

#include <string>

#include "builder/inspect/block.h"

namespace onefile {

struct extract_result {
  size_t entries = 0;
  uint64_t bytes = 0;
};

// Writes every entry under `folder` (created with every missing level above it), turning
// '\' into '/'. Names are checked as the packer checks them before anything is created
// for them, and every path is opened one component at a time without following
// symbolic links, so nothing is ever written outside `folder`, even through a link that
// was already there. An existing file is replaced by a new one, never written into (it
// may be a hard link to a file elsewhere); a link or anything else in the way is refused.
// Throws on the first problem, saying when entries before it were written (they stay).
// The first `skip` entries are decoded and checked but not written (run mode's own).
extract_result extract_block(block_span block, const std::string& folder, size_t skip = 0);

}  // namespace onefile
