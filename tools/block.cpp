/*
 * Checks and decodes a payload block, which is a fixed header, one zstd frame, zero padding to
 * kPayloadAlignment and a 64-bit little-endian trailer holding its own offset. locate_block finds
 * the block either as the whole input or inside an executable. check_block_framing validates that
 * layout and the frame header without decoding, and read_stream calls it first, then streams the
 * frame through a zstd decoder into stream_parser. stream_parser cuts the decoded bytes into
 * entries for a stream_visitor. Each entry is a zero-terminated UTF-16LE name, a 64-bit
 * little-endian size and that many bytes, and an empty name ends the stream.
 */
#include "tools/block.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "payload/format.h"
#include "tools/error.h"
#include "tools/executable/descriptor.h"
#include "tools/interrupt.h"
#include "tools/utf.h"

namespace onefile {
namespace {

// The four bytes the frame must start with, checked before zstd is asked for the frame's size.
constexpr unsigned char kFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// Little-endian: p[7] enters first and ends up shifted furthest, so the bytes 01 00 00 00 00 00 00
// 00 give 1.
uint64_t get_u64(const unsigned char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// The outer modulo turns a full step into 0: with alignment A, a length of A*k gives 0 and a
// length of A*k+1 gives A-1.
size_t padding_after(size_t length) {
  return (kPayloadAlignment - length % kPayloadAlignment) % kPayloadAlignment;
}

std::string size_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Splits decoded bytes into records, whatever the decoder's output chunks.
class stream_parser {
 public:
  explicit stream_parser(stream_visitor& visitor) : visitor_(visitor) {}

  // Partial units and sizes wait in the fill buffers between calls, so a name or size split across
  // two decoder chunks is still joined correctly.
  void feed(const unsigned char* p, size_t n) {
    while (n > 0) {
      switch (state_) {
        case state::name: {
          unit_bytes_[unit_fill_++] = *p++;
          --n;
          if (unit_fill_ < 2) break;
          unit_fill_ = 0;
          char16_t unit = static_cast<char16_t>(unit_bytes_[0] | unit_bytes_[1] << 8);
          if (unit != 0) {
            // The check runs before appending, so a name holds at most kEntryNameCapacity - 1
            // units.
            if (name_.size() + 1 >= kEntryNameCapacity) {
              throw error("entry " + std::to_string(index_ + 1) + ": name longer than " +
                          std::to_string(kEntryNameCapacity - 1) + " UTF-16 units");
            }
            name_ += unit;
          } else if (name_.empty()) {
            state_ = state::after_end;
          } else {
            state_ = state::size;
          }
          break;
        }
        case state::size:
          size_bytes_[size_fill_++] = *p++;
          --n;
          if (size_fill_ == 8) {
            size_fill_ = 0;
            left_ = get_u64(size_bytes_);
            visitor_.begin_entry(index_, name_, left_);
            state_ = state::data;
            // A zero-size entry gets no data bytes to end it in the data state, so it ends here;
            // otherwise an empty last entry would leave finish() reporting it as cut short.
            if (left_ == 0) finish_entry();
          }
          break;
        case state::data: {
          // Only what the entry still needs is taken, so the rest of the chunk goes on to the next
          // entry's name.
          size_t k = left_ < n ? static_cast<size_t>(left_) : n;
          visitor_.entry_data(p, k);
          p += k;
          n -= k;
          left_ -= k;
          if (left_ == 0) finish_entry();
          break;
        }
        case state::after_end:
          throw error("the stream has data after its end marker");
      }
    }
  }

  // Called when the frame has ended.
  void finish() const {
    switch (state_) {
      case state::after_end:
        return;
      case state::name:
        // Nothing of a new name was read, so the entries stopped without the empty-name marker.
        if (name_.empty() && unit_fill_ == 0) throw error("the stream has no end marker");
        throw error("the stream ends inside the name of entry " + std::to_string(index_ + 1));
      case state::size:
        throw error("the stream ends inside the size of entry " + std::to_string(index_ + 1) + " (" +
                    printable(name_) + ")");
      case state::data:
        throw error("the stream ends " + size_text(left_) + " short inside entry " +
                    std::to_string(index_ + 1) + " (" + printable(name_) + ")");
    }
  }

 private:
  enum class state { name, size, data, after_end };

  void finish_entry() {
    visitor_.end_entry();
    ++index_;
    name_.clear();
    state_ = state::name;
  }

  stream_visitor& visitor_;
  state state_ = state::name;
  size_t index_ = 0;
  unsigned char unit_bytes_[2] = {};
  int unit_fill_ = 0;
  std::u16string name_;
  unsigned char size_bytes_[8] = {};
  int size_fill_ = 0;
  uint64_t left_ = 0;
};

}  // namespace

// A block given directly must start with the header; any other input is treated as an executable,
// and its embedded block is used.
block_span locate_block(const unsigned char* data, size_t size) {
  if (size >= kPayloadHeaderSize && std::memcmp(data, kPayloadHeader, kPayloadHeaderSize) == 0) {
    return {data, size};
  }
  if (std::optional<block_span> block = pe::embedded_block(data, size)) return *block;
  throw error("neither a payload block (it would start with \"QZY\") nor a Windows executable");
}

frame_facts check_block_framing(block_span block) {
  if (block.size < kPayloadHeaderSize || std::memcmp(block.data, kPayloadHeader, kPayloadHeaderSize) != 0) {
    throw error("not a payload block: it does not start with \"QZY\"");
  }
  if (block.size < kPayloadHeaderSize + kPayloadTrailerSize) {
    throw error("the block is " + size_text(block.size) + " long, too short to hold a frame and a trailer");
  }
  // The trailer must equal its own offset, the length of header, frame and padding together: a
  // 40-byte block with an 8-byte trailer needs the value 32.
  size_t trailer_at = block.size - kPayloadTrailerSize;
  uint64_t trailer = get_u64(block.data + trailer_at);
  if (trailer != trailer_at) {
    throw error("the trailer says " + size_text(trailer) + " come before it, but " +
                std::to_string(trailer_at) + " do");
  }
  if (trailer_at % kPayloadAlignment != 0) {
    throw error("the trailer starts at offset " + std::to_string(trailer_at) + ", not a multiple of " +
                std::to_string(kPayloadAlignment));
  }
  const unsigned char* frame = block.data + kPayloadHeaderSize;
  size_t room = trailer_at - kPayloadHeaderSize;
  if (room < sizeof kFrameMagic || std::memcmp(frame, kFrameMagic, sizeof kFrameMagic) != 0) {
    throw error("no zstd frame after the \"QZY\" header");
  }
  frame_facts facts;
  // The frame's end is found from its own block headers, so the bytes between it and the trailer
  // must be exactly the padding that aligns header plus frame.
  facts.frame_size = ZSTD_findFrameCompressedSize(frame, room);
  if (ZSTD_isError(facts.frame_size)) {
    throw error(std::string("the zstd frame is damaged or cut short: ") +
                ZSTD_getErrorName(facts.frame_size));
  }
  size_t after = room - facts.frame_size;
  if (after != padding_after(kPayloadHeaderSize + facts.frame_size)) {
    throw error(size_text(after) + " between the frame and the trailer, where " +
                std::to_string(padding_after(kPayloadHeaderSize + facts.frame_size)) + " of padding belong");
  }
  for (size_t i = 0; i < after; ++i) {
    if (frame[facts.frame_size + i] != 0) throw error("the padding after the frame is not zero");
  }
  ZSTD_frameHeader header;
  size_t result = ZSTD_getFrameHeader(&header, frame, facts.frame_size);
  if (result != 0) throw error("the zstd frame header is damaged");
  facts.window_size = header.windowSize;
  facts.has_checksum = header.checksumFlag != 0;
  facts.has_content_size = header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  // This test fails a frame with a plain message before the decoder, which read_stream caps at the
  // same kMaxWindowLog, would reject it.
  if (header.windowSize > (uint64_t{1} << kMaxWindowLog)) {
    throw error("the frame needs a " + size_text(header.windowSize) +
                " window; the launcher's decoder takes at most " + size_text(uint64_t{1} << kMaxWindowLog));
  }
  return facts;
}

frame_facts read_stream(block_span block, stream_visitor& visitor) {
  frame_facts facts = check_block_framing(block);
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) throw error("out of memory");
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
  std::vector<unsigned char> window(ZSTD_DStreamOutSize());
  stream_parser parser(visitor);
  ZSTD_inBuffer in = {block.data + kPayloadHeaderSize, facts.frame_size, 0};
  for (;;) {
    // Checked once per decoder step, so an interrupt stops a large frame between chunks.
    check_interrupted();
    ZSTD_outBuffer out = {window.data(), window.size(), 0};
    size_t left = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(left)) throw error(std::string("the frame does not decode: ") + ZSTD_getErrorName(left));
    parser.feed(window.data(), out.pos);
    // A return of 0 means the frame is fully decoded and flushed.
    if (left == 0) break;
    // All input is used but the output is not full, so the decoder needs bytes the frame lacks;
    // without this check the loop would spin forever.
    if (in.pos == in.size && out.pos < out.size) throw error("the zstd frame is cut short");
  }
  // A missing end marker or a cut entry can only be reported once the frame has ended.
  parser.finish();
  return facts;
}

}  // namespace onefile
