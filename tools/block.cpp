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
#include "tools/interrupt.h"
#include "tools/utf.h"

namespace onefile {
namespace {

constexpr unsigned char kFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

uint64_t get_u64(const unsigned char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

size_t padding_after(size_t length) {
  return (kPayloadAlignment - length % kPayloadAlignment) % kPayloadAlignment;
}

// The length of a well-formed block starting at `p` (which begins with the header and the
// frame magic), or 0.
size_t block_length_at(const unsigned char* p, size_t available) {
  size_t frame = ZSTD_findFrameCompressedSize(p + kPayloadHeaderSize, available - kPayloadHeaderSize);
  if (ZSTD_isError(frame)) return 0;
  size_t before = kPayloadHeaderSize + frame;
  size_t padding = padding_after(before);
  if (available - before < padding + kPayloadTrailerSize) return 0;
  for (size_t i = 0; i < padding; ++i) {
    if (p[before + i] != 0) return 0;
  }
  if (get_u64(p + before + padding) != before + padding) return 0;
  return before + padding + kPayloadTrailerSize;
}

uint32_t get_u32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct section_data {
  size_t offset = 0;
  size_t size = 0;
};

// Where each section's data lies in a PE file, in the order of the section table (cut to
// what the file holds); nothing when `data` is no PE file.
std::optional<std::vector<section_data>> pe_sections(const unsigned char* data, size_t size) {
  if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return std::nullopt;
  size_t pe = get_u32(data + 0x3C);
  if (pe > size || size - pe < 24 || std::memcmp(data + pe, "PE\0\0", 4) != 0) return std::nullopt;
  size_t count = get_u16(data + pe + 6);
  size_t table = pe + 24 + get_u16(data + pe + 20);
  std::vector<section_data> sections;
  for (size_t i = 0; i < count && table + 40 * (i + 1) <= size; ++i) {
    const unsigned char* entry = data + table + 40 * i;
    size_t raw_size = get_u32(entry + 16);
    size_t raw_offset = get_u32(entry + 20);
    if (raw_offset >= size || raw_size == 0) continue;
    sections.push_back({raw_offset, std::min(raw_size, size - raw_offset)});
  }
  return sections;
}

std::string size_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Splits decoded bytes into records, whatever the decoder's output chunks.
class stream_parser {
 public:
  explicit stream_parser(stream_visitor& visitor) : visitor_(visitor) {}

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
            if (left_ == 0) finish_entry();
          }
          break;
        case state::data: {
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

block_span locate_block(const unsigned char* data, size_t size) {
  if (size >= kPayloadHeaderSize && std::memcmp(data, kPayloadHeader, kPayloadHeaderSize) == 0) {
    return {data, size};
  }
  std::optional<std::vector<section_data>> sections = pe_sections(data, size);
  if (!sections) throw error("neither a payload block (it would start with \"QZY\") nor a Windows executable");
  for (const section_data& section : *sections) {
    const unsigned char* p = data + section.offset;
    if (section.size < kPayloadHeaderSize || std::memcmp(p, kPayloadHeader, kPayloadHeaderSize) != 0) continue;
    if (section.size >= kPayloadHeaderSize + sizeof kFrameMagic + kPayloadTrailerSize &&
        std::memcmp(p + kPayloadHeaderSize, kFrameMagic, sizeof kFrameMagic) == 0) {
      if (size_t length = block_length_at(p, section.size)) return {p, length};
    }
    // The launcher's block, damaged: checking it says how.
    return {p, section.size};
  }
  throw error(
      "no payload block where the launcher reads it, at the start of its read-only data (the launcher "
      "would say \"couldn't find attached data header\")");
}

frame_facts check_block_framing(block_span block) {
  if (block.size < kPayloadHeaderSize || std::memcmp(block.data, kPayloadHeader, kPayloadHeaderSize) != 0) {
    throw error("not a payload block: it does not start with \"QZY\"");
  }
  if (block.size < kPayloadHeaderSize + kPayloadTrailerSize) {
    throw error("the block is " + size_text(block.size) + " long, too short to hold a frame and a trailer");
  }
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
    check_interrupted();
    ZSTD_outBuffer out = {window.data(), window.size(), 0};
    size_t left = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(left)) throw error(std::string("the frame does not decode: ") + ZSTD_getErrorName(left));
    parser.feed(window.data(), out.pos);
    if (left == 0) break;
    if (in.pos == in.size && out.pos < out.size) throw error("the zstd frame is cut short");
  }
  parser.finish();
  return facts;
}

}  // namespace onefile
