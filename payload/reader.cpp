#include "payload/reader.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "run/fail.h"
#include "run/messages.h"
#include "payload/format.h"

namespace {

const unsigned char* payload_block = nullptr;
uint64_t payload_block_size = 0;

ZSTD_DCtx* decoder = nullptr;
ZSTD_inBuffer input;
unsigned char* window = nullptr;
size_t window_fill = 0;      // decoded bytes in the window
size_t window_position = 0;  // the first of them not yet delivered
bool output_was_full = false;  // the last decode call filled its output
bool frame_complete = false;   // the last decode call ended the frame and flushed it all

// One decode call into `capacity` bytes at `out`; how many it wrote.
size_t decode_into(unsigned char* out, size_t capacity) {
  ZSTD_outBuffer buffer = {out, capacity, 0};
  size_t result = ZSTD_decompressStream(decoder, &buffer, &input);
  output_was_full = buffer.pos == capacity;
  if (ZSTD_isError(result)) fail_with_message(kMessageBadPayload);
  frame_complete = result == 0;
  return buffer.pos;
}

void decode_into_window() {
  window_fill = decode_into(window, kPayloadWindowSize);
  window_position = 0;
}

// Whether the decoder may still have bytes to give: input is left, or the last call
// filled its output and so may have stopped with output pending.
bool decoder_may_produce() { return input.pos < input.size || output_was_full; }

}  // namespace

void set_payload_block(const unsigned char* block, uint64_t size) {
  payload_block = block;
  payload_block_size = size;
}

void open_payload() {
  if (payload_block_size < kPayloadHeaderSize ||
      std::memcmp(payload_block, kPayloadHeader, kPayloadHeaderSize) != 0) {
    fail_with_message(kMessageNoHeader);
  }
  window = static_cast<unsigned char*>(std::malloc(kPayloadWindowSize));
  if (window != nullptr) decoder = ZSTD_createDCtx();
  if (window == nullptr || decoder == nullptr) fail_with_message(kMessageNoMemory);
  input = {payload_block + kPayloadHeaderSize, static_cast<size_t>(payload_block_size - kPayloadHeaderSize), 0};
  window_fill = 0;
  window_position = 0;
  output_was_full = false;
  frame_complete = false;
}

void read_payload(void* dst, uint64_t size) {
  auto* out = static_cast<unsigned char*>(dst);
  while (size > 0) {
    if (window_position < window_fill) {
      size_t available = window_fill - window_position;
      size_t k = size < available ? static_cast<size_t>(size) : available;
      std::memcpy(out, window + window_position, k);
      out += k;
      window_position += k;
      size -= k;
    } else if (decoder_may_produce()) {
      // A large read goes straight into the caller's memory: the decoder copies out of
      // its own history buffer anyway, and a second copy through the window would cost
      // about as much again.
      if (size >= kPayloadDirectReadSize) {
        size_t k = decode_into(out, size < SIZE_MAX ? static_cast<size_t>(size) : SIZE_MAX);
        out += k;
        size -= k;
      } else {
        decode_into_window();
      }
    } else {
      fail_with_message(kMessageBadPayload);  // the stream holds fewer bytes than asked for
    }
  }
}

void close_payload() {
  ZSTD_freeDCtx(decoder);
  decoder = nullptr;
  std::free(window);
  window = nullptr;
}

void finish_payload() {
  // A frame that carries no checksum keeps the plain contract: reading stops at the end
  // marker. One that does is read to its end, so that damage anywhere in it is found
  // before the application runs.
  ZSTD_frameHeader header;
  size_t frame_start = kPayloadHeaderSize;
  if (ZSTD_getFrameHeader(&header, payload_block + frame_start,
                          static_cast<size_t>(payload_block_size - frame_start)) != 0 ||
      !header.checksumFlag) {
    return;
  }
  for (;;) {
    if (window_position < window_fill) fail_with_message(kMessageBadPayload);  // bytes after the end marker
    if (frame_complete) return;
    if (!decoder_may_produce()) fail_with_message(kMessageBadPayload);  // frame cut short
    decode_into_window();
  }
}
