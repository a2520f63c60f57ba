#include "payload/walker.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char kFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

uint64_t get_u64(const unsigned char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

size_t padding_after(size_t length) { return (kPayloadAlignment - length % kPayloadAlignment) % kPayloadAlignment; }

ZSTD_DCtx* as_decoder(void* p) { return static_cast<ZSTD_DCtx*>(p); }

}  // namespace

payload_walker::~payload_walker() { close(); }

void payload_walker::close() {
  ZSTD_freeDCtx(as_decoder(decoder_));
  decoder_ = nullptr;
  std::free(window_);
  window_ = nullptr;
  paths_.clear();
  opened_ = false;
}

bool payload_walker::fail(walk_fault fault) {
  if (report_.fault == walk_fault::none) {
    report_.fault = fault;
    report_.entry = index_;
  }
  return false;
}

bool payload_walker::check_layout(const unsigned char* block, uint64_t size) {
  if (block == nullptr || size < kPayloadHeaderSize || std::memcmp(block, kPayloadHeader, kPayloadHeaderSize) != 0) {
    return fail(walk_fault::no_header);
  }
  if (size < kPayloadHeaderSize + kPayloadTrailerSize || size > SIZE_MAX) {
    report_.value = size;
    return fail(walk_fault::too_short);
  }
  size_t trailer_at = static_cast<size_t>(size) - kPayloadTrailerSize;
  uint64_t trailer = get_u64(block + trailer_at);
  if (trailer != trailer_at) {
    report_.value = trailer;
    report_.expected = trailer_at;
    return fail(walk_fault::trailer_mismatch);
  }
  if (trailer_at % kPayloadAlignment != 0) {
    report_.value = trailer_at;
    return fail(walk_fault::trailer_misaligned);
  }
  const unsigned char* frame = block + kPayloadHeaderSize;
  size_t room = trailer_at - kPayloadHeaderSize;
  if (room < sizeof kFrameMagic || std::memcmp(frame, kFrameMagic, sizeof kFrameMagic) != 0) {
    return fail(walk_fault::no_frame);
  }
  size_t frame_size = ZSTD_findFrameCompressedSize(frame, room);
  if (ZSTD_isError(frame_size)) {
    report_.decoder_error = ZSTD_getErrorName(frame_size);
    return fail(walk_fault::frame_extent);
  }
  size_t after = room - frame_size;
  size_t padding = padding_after(kPayloadHeaderSize + frame_size);
  if (after != padding) {
    report_.value = after;
    report_.expected = padding;
    return fail(walk_fault::padding_size);
  }
  for (size_t i = 0; i < after; ++i) {
    if (frame[frame_size + i] != 0) return fail(walk_fault::padding_not_zero);
  }
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, frame, frame_size) != 0) return fail(walk_fault::frame_header);
  frame_.frame_size = frame_size;
  frame_.window_size = header.windowSize;
  frame_.has_checksum = header.checksumFlag != 0;
  frame_.has_content_size = header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  if (header.windowSize > (uint64_t{1} << kMaxWindowLog)) {
    report_.value = header.windowSize;
    return fail(walk_fault::window_too_large);
  }
  input_ = frame;
  input_size_ = frame_size;
  return true;
}

bool payload_walker::open(const unsigned char* block, uint64_t size) {
  close();
  report_ = {};
  frame_ = {};
  block_ = block;
  input_position_ = 0;
  window_fill_ = window_position_ = 0;
  output_was_full_ = frame_complete_ = false;
  finished_ = in_entry_ = false;
  name_length_ = 0;
  size_ = left_ = 0;
  index_ = 0;
  if (!check_layout(block, size)) return false;
  window_ = static_cast<unsigned char*>(std::malloc(kWalkWindowSize));
  if (window_ != nullptr) decoder_ = ZSTD_createDCtx();
  if (window_ == nullptr || decoder_ == nullptr) return fail(walk_fault::no_memory);
  ZSTD_DCtx_setParameter(as_decoder(decoder_), ZSTD_d_windowLogMax, kMaxWindowLog);
  opened_ = true;
  return true;
}

size_t payload_walker::decode_into(unsigned char* out, size_t capacity) {
  ZSTD_outBuffer buffer = {out, capacity, 0};
  ZSTD_inBuffer input = {input_, input_size_, input_position_};
  size_t result = ZSTD_decompressStream(as_decoder(decoder_), &buffer, &input);
  input_position_ = input.pos;
  output_was_full_ = buffer.pos == capacity;
  if (ZSTD_isError(result)) {
    report_.decoder_error = ZSTD_getErrorName(result);
    fail(walk_fault::frame_damaged);
    return 0;
  }
  frame_complete_ = result == 0;
  return buffer.pos;
}

// Whether the decoder may still have bytes to give: input is left, or the last call filled
// its output and so may have stopped with output pending.
bool payload_walker::may_produce() const { return input_position_ < input_size_ || output_was_full_; }

// Up to `count` bytes of the stream; fewer when the frame has ended or on a fault.
size_t payload_walker::pull(unsigned char* out, size_t count) {
  size_t done = 0;
  while (done < count && report_.fault == walk_fault::none) {
    if (window_position_ < window_fill_) {
      size_t k = window_fill_ - window_position_;
      if (k > count - done) k = count - done;
      std::memcpy(out + done, window_ + window_position_, k);
      window_position_ += k;
      done += k;
    } else if (frame_complete_) {
      break;
    } else if (!may_produce()) {
      fail(walk_fault::frame_cut_short);
    } else if (count - done >= kWalkDirectReadSize) {
      // Straight into the caller's memory: the decoder copies out of its own history
      // buffer anyway, and a second copy through the window would cost about as much again.
      done += decode_into(out + done, count - done);
    } else {
      window_fill_ = decode_into(window_, kWalkWindowSize);
      window_position_ = 0;
    }
  }
  return done;
}

bool payload_walker::read(void* dst, size_t count) {
  if (report_.fault != walk_fault::none) return false;
  if (!in_entry_ || count > left_) return fail(walk_fault::cut_in_data);  // a caller's mistake, never data
  size_t got = pull(static_cast<unsigned char*>(dst), count);
  left_ -= got;
  if (got == count) return true;
  report_.value = left_;
  return fail(walk_fault::cut_in_data);
}

// After the end marker: the frame ends there, with nothing more in it.
bool payload_walker::finish_stream() {
  for (;;) {
    if (window_position_ < window_fill_) return fail(walk_fault::data_after_end);
    if (frame_complete_) {
      finished_ = true;
      return false;
    }
    if (!may_produce()) return fail(walk_fault::frame_cut_short);
    window_fill_ = decode_into(window_, kWalkWindowSize);
    window_position_ = 0;
    if (report_.fault != walk_fault::none) return false;
  }
}

bool payload_walker::next() {
  if (!opened_ || finished_ || report_.fault != walk_fault::none) return false;
  if (in_entry_) {
    unsigned char drop[4096];
    while (left_ > 0) {
      size_t k = left_ < sizeof drop ? static_cast<size_t>(left_) : sizeof drop;
      if (!read(drop, k)) return false;
    }
    in_entry_ = false;
    ++index_;
  }

  name_length_ = 0;
  for (;;) {
    unsigned char bytes[2];
    size_t got = pull(bytes, 2);
    if (report_.fault != walk_fault::none) return false;
    if (got < 2) return fail(got == 0 && name_length_ == 0 ? walk_fault::no_end_marker : walk_fault::cut_in_name);
    char16_t unit = static_cast<char16_t>(bytes[0] | bytes[1] << 8);
    if (unit == 0) break;
    if (name_length_ + 1 == kEntryNameCapacity) return fail(walk_fault::name_too_long);
    name_[name_length_++] = unit;
  }
  if (name_length_ == 0) {
    if (index_ == 0) return fail(walk_fault::no_entries);
    return finish_stream();
  }
  // Judged before anything of the entry is handed out.
  name_[name_length_] = 0;
  report_.name = check_entry_name(name_, name_length_);
  if (report_.name.fault != entry_name_fault::none) return fail(walk_fault::bad_name);
  if (index_ == 0 && !can_be_main_module(name_, name_length_)) return fail(walk_fault::not_main_module);
  switch (paths_.add(name_, name_length_, index_, &report_.earlier)) {
    case entry_path_set::outcome::added:
      break;
    case entry_path_set::outcome::collides:
      return fail(walk_fault::same_path);
    case entry_path_set::outcome::no_memory:
      return fail(walk_fault::no_memory);
  }

  unsigned char bytes[8];
  size_t got = pull(bytes, sizeof bytes);
  if (report_.fault != walk_fault::none) return false;
  if (got < sizeof bytes) return fail(walk_fault::cut_in_size);
  size_ = left_ = get_u64(bytes);
  in_entry_ = true;
  return true;
}
