// The one walker over any bytes, with the launcher's limits: as a whole block (framing and
// all), or as a stream put into a sound frame first, so that the entry records themselves
// get the fuzzer's attention. What it accepts must be what the launcher can write. A raw
// block is walked twice, on this thread alone and with its frames decoded ahead on others
// (a block with a frame table): both accept it or both refuse it.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "payload/entry_name.h"
#include "payload/format.h"
#include "payload/walker.h"
#include "builder/base/error.h"
#include "builder/inspect/inspect.h"

namespace {

std::vector<unsigned char> block_around(const uint8_t* stream, size_t size, bool checksum) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::vector<unsigned char> block(kPayloadHeaderSize + ZSTD_compressBound(size) + 16);
  std::memcpy(block.data(), kPayloadHeader, kPayloadHeaderSize);
  size_t n = ZSTD_compress2(cctx, block.data() + kPayloadHeaderSize, block.size() - kPayloadHeaderSize, stream, size);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) abort();
  block.resize(kPayloadHeaderSize + n);
  while (block.size() % kPayloadAlignment != 0) block.push_back(0);
  uint64_t before = block.size();
  for (int i = 0; i < 8; ++i) block.push_back(static_cast<unsigned char>(before >> (8 * i)));
  return block;
}

bool walk(const unsigned char* block, size_t size, unsigned threads = 0) {
  payload_walker walker;
  if (!walker.open(block, size)) return false;
  if (threads != 0) walker.decode_ahead(threads);
  unsigned char chunk[40000];
  size_t entries = 0;
  while (walker.next()) {
    // Only names the rule takes are ever handed out; the first is a library's.
    if (check_entry_name(walker.name(), walker.name_length()).fault != entry_name_fault::none) abort();
    if (entries == 0 && !can_be_main_module(walker.name(), walker.name_length())) abort();
    // Windows creates no file or folder name longer than 255 units.
    for (size_t i = 0, run = 0; i < walker.name_length(); ++i) {
      run = walker.name()[i] == u'\\' ? 0 : run + 1;
      if (run > 255) abort();
    }
    ++entries;
    // Alternate read sizes: through the window and straight into this memory.
    size_t want = (entries % 2 == 0) ? sizeof chunk : 100;
    while (walker.left() > 0) {
      size_t k = walker.left() < want ? static_cast<size_t>(walker.left()) : want;
      if (!walker.read(chunk, k)) break;
    }
  }
  if (walker.finished() != (walker.report().fault == walk_fault::none)) abort();
  if (walker.finished() && entries == 0) abort();
  return walker.finished();
}

// `list`, which shows what it read up to damage: its total is never less than an entry.
void list(const unsigned char* block, size_t size) {
  std::vector<onefile::listed_entry> entries;
  try {
    onefile::list_block({block, size}, entries);
  } catch (const onefile::error&) {
  }
  std::string text = onefile::format_listing(entries);
  size_t comma = text.rfind(", ");
  std::string total = text.substr(comma + 2, text.find(' ', comma + 2) - comma - 2);
  for (const onefile::listed_entry& e : entries) {
    std::string one = std::to_string(e.size);
    if (total.size() < one.size() || (total.size() == one.size() && total < one)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      if (walk(data + 1, size - 1) != walk(data + 1, size - 1, 2)) abort();
      list(data + 1, size - 1);
      break;
    default: {
      std::vector<unsigned char> block = block_around(data + 1, size - 1, data[0] % 3 == 1);
      walk(block.data(), block.size());
      list(block.data(), block.size());
      break;
    }
  }
  return 0;
}
