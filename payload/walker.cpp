#include "payload/walker.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "payload/content_hash.h"
#include "payload/frame_threads.h"
#include "platform/threads.h"

namespace {

constexpr unsigned char kFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

uint32_t get_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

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
  drop_threads();
  threaded_ = holding_frame_ = false;
  ZSTD_freeDCtx(as_decoder(decoder_));
  decoder_ = nullptr;
  std::free(window_);
  window_ = nullptr;
  std::free(frames_);
  frames_ = nullptr;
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

// A frame table's content (payload/format.h) against the data frames found in the block.
bool payload_walker::check_table(const unsigned char* table, size_t size) {
  const unsigned char* content = table + kSkippableHeaderSize;
  uint64_t content_size = size - kSkippableHeaderSize;
  if (content_size < kFrameTableFixedSize || std::memcmp(content, kFrameTableTag, sizeof kFrameTableTag) != 0) {
    return fail(walk_fault::table_damaged);
  }
  // The count in 64 bits: one too large for the table's size is refused, never wrapped.
  uint64_t count = get_u32(content + 4);
  if (content_size != kFrameTableFixedSize + count * kFrameTableRecordSize) return fail(walk_fault::table_damaged);
  size_t records_end = static_cast<size_t>(content_size) - 8;
  content_hash hash;
  hash.add(content, records_end);
  if (hash.value() != get_u64(content + records_end)) return fail(walk_fault::table_damaged);
  if (count != frame_.frame_count) {
    report_.value = count < frame_.frame_count ? count : frame_.frame_count;
    return fail(walk_fault::table_mismatch);
  }
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* record = content + 8 + i * kFrameTableRecordSize;
    walk_frame_extent& extent = frames_[i];
    uint64_t stream_bytes = get_u64(record + 16);
    // No frame gives more than its blocks can hold: a count beyond that is a lie, refused
    // before anyone sets memory aside for it.
    unsigned long long bound = ZSTD_decompressBound(block_ + extent.offset, extent.size);
    if (get_u64(record) != extent.offset || get_u64(record + 8) != extent.size ||
        bound == ZSTD_CONTENTSIZE_ERROR || stream_bytes > bound) {
      report_.value = i;
      return fail(walk_fault::table_mismatch);
    }
    extent.stream_bytes = stream_bytes;
  }
  return true;
}

bool payload_walker::check_frame_header(const walk_frame_extent& extent) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, block_ + extent.offset, extent.size) != 0) return fail(walk_fault::frame_header);
  if (header.windowSize > frame_.window_size) frame_.window_size = header.windowSize;
  if (header.checksumFlag == 0) frame_.has_checksum = false;
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) frame_.has_content_size = true;
  if (header.windowSize > (uint64_t{1} << kMaxWindowLog)) {
    report_.value = header.windowSize;
    return fail(walk_fault::window_too_large);
  }
  return true;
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
  // The frames one after another, as a decoder meets them; a zero byte starts no frame,
  // so the first one after a frame begins the padding. Found twice: counted, then recorded.
  size_t table_at = 0;
  size_t end = kPayloadHeaderSize;
  for (int pass = 0; pass < 2; ++pass) {
    size_t count = 0;
    size_t at = kPayloadHeaderSize;
    table_at = 0;
    while (at < trailer_at && block[at] != 0) {
      size_t extent = ZSTD_findFrameCompressedSize(block + at, trailer_at - at);
      if (ZSTD_isError(extent)) {
        report_.decoder_error = ZSTD_getErrorName(extent);
        return fail(walk_fault::frame_extent);
      }
      if (table_at != 0) {
        report_.value = at;
        return fail(walk_fault::stray_frame);
      }
      if (std::memcmp(block + at, kFrameMagic, sizeof kFrameMagic) == 0) {
        if (pass == 1) frames_[count] = {at, extent, kUnknownStreamBytes};
        ++count;
      } else if (get_u32(block + at) == kFrameTableMagic) {
        table_at = at;
      } else {
        report_.value = at;
        return fail(walk_fault::stray_frame);
      }
      at += extent;
    }
    end = at;
    if (pass == 0) {
      if (count > 1 && table_at == 0) {
        report_.value = kPayloadHeaderSize + ZSTD_findFrameCompressedSize(frame, room);  // the second
        return fail(walk_fault::stray_frame);
      }
      frame_.frame_count = count;
      frames_ = static_cast<walk_frame_extent*>(std::malloc(count * sizeof(walk_frame_extent)));
      if (frames_ == nullptr) return fail(walk_fault::no_memory);
    }
  }
  size_t after = trailer_at - end;
  size_t padding = padding_after(end);
  if (after != padding) {
    report_.value = after;
    report_.expected = padding;
    return fail(walk_fault::padding_size);
  }
  for (size_t i = end; i < trailer_at; ++i) {
    if (block[i] != 0) return fail(walk_fault::padding_not_zero);
  }
  frame_.frame_size = end - kPayloadHeaderSize;
  frame_.has_table = table_at != 0;
  frame_.has_checksum = true;
  block_ = block;
  for (size_t i = 0; i < frame_.frame_count; ++i) {
    if (!check_frame_header(frames_[i])) return false;
  }
  if (table_at != 0 && !check_table(block + table_at, end - table_at)) return false;
  enter_frame(0);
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
  current_frame_ = 0;
  frame_produced_ = 0;
  window_view_ = nullptr;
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

void payload_walker::enter_frame(size_t index) {
  current_frame_ = index;
  frame_produced_ = 0;
  input_ = block_ + frames_[index].offset;
  input_size_ = frames_[index].size;
  input_position_ = 0;
}

// The current frame has ended: it gave what its table entry says, and the next one, if
// any, takes its place.
bool payload_walker::end_of_frame() {
  const walk_frame_extent& extent = frames_[current_frame_];
  if (extent.stream_bytes != kUnknownStreamBytes && frame_produced_ != extent.stream_bytes) {
    report_.value = current_frame_;
    return fail(walk_fault::frame_size_mismatch);
  }
  if (current_frame_ + 1 == frame_.frame_count) {
    frame_complete_ = true;
  } else if (threads_ != nullptr) {
    // From here on the frames come decoded; the decoder's window is no longer needed.
    threaded_ = true;
    ++current_frame_;
    ZSTD_freeDCtx(as_decoder(decoder_));
    decoder_ = nullptr;
  } else {
    enter_frame(current_frame_ + 1);
  }
  return true;
}

void payload_walker::drop_threads() {
  if (threads_ == nullptr) return;
  threads_->~frame_threads();  // joins them
  std::free(threads_);
  threads_ = nullptr;
}

unsigned payload_walker::decode_ahead(unsigned threads) {
  if (!opened_ || threads_ != nullptr || threaded_ || frame_complete_ || !frame_.has_table ||
      current_frame_ + 1 >= frame_.frame_count) {
    return 0;
  }
  if (threads == 0) {
    threads = processor_count();
    if (threads > kDecodeThreadsAtMost) threads = kDecodeThreadsAtMost;
  }
  // malloc and placement new: the nothrow operator new would link the C++ runtime's
  // exception handling into the launcher.
  void* memory = std::malloc(sizeof(frame_threads));
  if (memory == nullptr) return 0;
  threads_ = new (memory) frame_threads;
  if (threads_->start(block_, frames_, current_frame_ + 1, frame_.frame_count, threads)) {
    return threads_->thread_count();
  }
  drop_threads();
  return 0;
}

// The frame read up to now goes back; the next one, decoded, becomes the window.
void payload_walker::next_decoded_frame() {
  if (holding_frame_) {
    threads_->give_back(current_frame_);
    holding_frame_ = false;
    if (current_frame_ + 1 == frame_.frame_count) {
      frame_complete_ = true;
      return;
    }
    ++current_frame_;
  }
  walk_fault fault = walk_fault::none;
  const char* decoder_error = nullptr;
  const unsigned char* bytes = threads_->take(current_frame_, &fault, &decoder_error);
  if (bytes == nullptr) {
    report_.value = current_frame_;
    report_.decoder_error = decoder_error;
    fail(fault);
    return;
  }
  holding_frame_ = true;
  window_view_ = bytes;
  window_fill_ = static_cast<size_t>(frames_[current_frame_].stream_bytes);
  window_position_ = 0;
}

size_t payload_walker::decode_into(unsigned char* out, size_t capacity) {
  // Never more than the frame is to give: a frame that goes on past its count is caught
  // with its first byte too many.
  const walk_frame_extent& extent = frames_[current_frame_];
  if (extent.stream_bytes != kUnknownStreamBytes && capacity > extent.stream_bytes - frame_produced_) {
    capacity = static_cast<size_t>(extent.stream_bytes - frame_produced_ + 1);
  }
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
  frame_produced_ += buffer.pos;
  if (extent.stream_bytes != kUnknownStreamBytes && frame_produced_ > extent.stream_bytes) {
    report_.value = current_frame_;
    fail(walk_fault::frame_size_mismatch);
    return 0;
  }
  if (result == 0) {
    output_was_full_ = false;
    end_of_frame();
  }
  return buffer.pos;
}

// Whether the decoder may still have bytes to give: input is left, or the last call filled
// its output and so may have stopped with output pending.
uint64_t payload_walker::consumed() const {
  if (frames_ == nullptr) return 0;
  const walk_frame_extent& now = frames_[current_frame_];
  uint64_t before = now.offset - kPayloadHeaderSize;
  if (frame_complete_) return before + now.size;
  if (!threaded_) return before + input_position_;
  // Between two decoded frames the window still describes the one before.
  if (!holding_frame_ || window_fill_ == 0) return before;
  return before + static_cast<uint64_t>(now.size) * window_position_ / window_fill_;
}

bool payload_walker::may_produce() const { return input_position_ < input_size_ || output_was_full_; }

// Up to `count` bytes of the stream; fewer when the frame has ended or on a fault.
size_t payload_walker::pull(unsigned char* out, size_t count) {
  size_t done = 0;
  while (done < count && report_.fault == walk_fault::none) {
    if (window_position_ < window_fill_) {
      size_t k = window_fill_ - window_position_;
      if (k > count - done) k = count - done;
      std::memcpy(out + done, window_view_ + window_position_, k);
      window_position_ += k;
      done += k;
    } else if (frame_complete_) {
      break;
    } else if (threaded_) {
      next_decoded_frame();
    } else if (!may_produce()) {
      fail(walk_fault::frame_cut_short);
    } else if (count - done >= kWalkDirectReadSize) {
      // Straight into the caller's memory: the decoder copies out of its own history
      // buffer anyway, and a second copy through the window would cost about as much again.
      done += decode_into(out + done, count - done);
    } else {
      window_fill_ = decode_into(window_, kWalkWindowSize);
      window_view_ = window_;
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

// After the end marker: the last frame ends there, with nothing more in it.
bool payload_walker::finish_stream() {
  unsigned char extra;
  size_t got = pull(&extra, 1);
  if (report_.fault != walk_fault::none) return false;
  if (got != 0) return fail(walk_fault::data_after_end);
  finished_ = true;
  return false;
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
