// The executable reader: finding the block where the launcher has it (PE headers,
// sections, the descriptor), walking what it finds, and checking the file as a stub for
// `--stub` (alignments, sections, headers, the descriptor).
#include <cstddef>
#include <cstdint>
#include <string>

#include "payload/walker.h"
#include "builder/inspect/block.h"
#include "builder/base/error.h"
#include "builder/executable/executable_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    onefile::block_span block = onefile::locate_block(data, size);
    if (block.data < data || block.size > size || block.data + block.size > data + size) abort();
    payload_walker walker;
    if (walker.open(block.data, block.size)) {
      while (walker.next()) {
      }
    }
  } catch (const onefile::error&) {
  }
  try {
    onefile::check_stub(data, size, "fuzz.exe");
  } catch (const onefile::error&) {
  }
  return 0;
}
