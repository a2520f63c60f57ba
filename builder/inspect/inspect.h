// What `list` and `verify` report about a block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/inspect/block.h"

namespace onefile {

struct listed_entry {
  std::u16string name;
  uint64_t size = 0;
};

// Appends the block's entries, in stream order, to `entries`; on damage, throws after
// appending those read up to it.
void list_block(block_span block, std::vector<listed_entry>& entries);

// One line per entry, the size right-aligned in a column as wide as the largest, then the
// name in UTF-8 with '\' separators; and a summary line.
std::string format_listing(const std::vector<listed_entry>& entries);

struct verify_result {
  size_t entries = 0;
  uint64_t file_bytes = 0;
  uint64_t stream_bytes = 0;
  frame_facts frame;
};

// Decodes the whole block and checks everything the launcher relies on: the framing, the
// checksum when there is one, every record, the end marker with nothing after it, at
// least one entry (the main module), and every name as the packer would check it.
// Throws an error saying what is wrong.
verify_result verify_block(block_span block);

// "OK: ..." for a block that passed.
std::string format_verified(const verify_result& result, size_t block_size);

}  // namespace onefile
