// The one reader of a payload block (payload/format.h), for the launcher and the builder
// alike: the header, the framing (frames, frame table, padding, trailer), each frame's
// window, the entry
// stream with the launcher's limits, every name by the entry-name rule, the first entry as
// the main module, and no two entries on one path (payload/entry_paths.h). It reports what
// is wrong and stops; what to make of that is up to its caller (the launcher's message and
// exit code, the builder's error).
//
// It streams: the decoder's output goes through a 131072-byte window and is copied once to
// the caller, except that a read of kWalkDirectReadSize bytes or more, once the window is
// used up, is decoded straight into the caller's memory. A block is accepted only when all
// of it is: after the end marker the last frame must end, with nothing more in it (which
// checks its content checksum, when it carries one), and every frame must have decoded to
// the stream bytes its table entry records. The frame table is checked against the
// frames themselves when the block is opened, before any entry is handed out.
//
// Plain code for both sides: no exceptions, no platform calls but the threads of
// decode_ahead (platform/threads.h, which the builder links in POSIX form); libzstd's
// decoder only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/entry_name.h"
#include "payload/entry_paths.h"
#include "payload/format.h"

class frame_threads;

inline constexpr size_t kWalkWindowSize = 131072;
inline constexpr size_t kWalkDirectReadSize = 32768;

enum class walk_fault : unsigned char {
  none,
  // The block's layout, checked before anything is decoded.
  no_header,           // it does not start with "QZY"
  too_short,           // no room for a frame and a trailer                 value: block size
  trailer_mismatch,    // the trailer's count is not the bytes before it   value: count, expected: bytes
  trailer_misaligned,  // the trailer does not start at a multiple of 8    value: its offset
  no_frame,            // no zstd frame after the header
  frame_extent,        // the frame's extent cannot be found (damaged, cut short)   decoder_error
  padding_size,        // the bytes between frame and trailer are not its padding   value: bytes, expected: padding
  padding_not_zero,
  frame_header,        // the frame header does not parse
  window_too_large,    // more than 2^kMaxWindowLog                                 value: window
  stray_frame,         // a frame where none belongs: after the table, a skippable frame
                       // not the table, several data frames without a table   value: its offset
  table_damaged,       // the table's tag, size, count or checksum is wrong
  table_mismatch,      // a table entry is not the frame found there, or the count differs
                       // value: the frame (from 0)
  // Decoding.
  no_memory,
  frame_damaged,    // the decoder refused the frame (a checksum that does not match included)  decoder_error
  frame_cut_short,  // the frame's bytes ran out before the frame ended
  frame_size_mismatch,  // a frame decodes to other than its table's count    value: the frame
  // The entry stream; `entry` says which entry (from 0).
  no_end_marker,    // the stream ends where a record would begin
  cut_in_name,      // the stream ends inside a name
  cut_in_size,
  cut_in_data,      // value: the bytes missing
  name_too_long,    // no terminator within kEntryNameCapacity units
  bad_name,         // the entry-name rule refuses it: `name`
  same_path,        // it lands on the path of entry `earlier`
  not_main_module,  // the first entry's name is not a library's (can_be_main_module)
  no_entries,       // the end marker comes first
  data_after_end,   // the stream goes on after the end marker
};

struct walk_report {
  walk_fault fault = walk_fault::none;
  size_t entry = 0;
  uint64_t value = 0;
  uint64_t expected = 0;
  entry_name_verdict name;
  size_t earlier = 0;
  const char* decoder_error = nullptr;  // libzstd's words, static
};

// What the frame headers say, known once the block is open.
struct walk_frame {
  size_t frame_size = 0;     // the frames' bytes after "QZY", the table's included
  uint64_t window_size = 0;  // as declared; the largest of them
  bool has_checksum = false;  // every frame carries one
  bool has_content_size = false;  // some frame states it
  size_t frame_count = 0;    // data frames
  bool has_table = false;
};

// Where one data frame lies and what it decodes to.
struct walk_frame_extent {
  size_t offset = 0;  // in the block
  size_t size = 0;
  uint64_t stream_bytes = 0;  // as the table records it; kUnknownStreamBytes without a table
};
inline constexpr uint64_t kUnknownStreamBytes = UINT64_MAX;

class payload_walker {
 public:
  payload_walker() = default;
  ~payload_walker();
  payload_walker(const payload_walker&) = delete;
  payload_walker& operator=(const payload_walker&) = delete;

  // Checks the block's layout and makes the decoder ready. False with a report when the
  // layout is wrong or memory runs out. The block must stay in place while it is read.
  bool open(const unsigned char* block, uint64_t size);

  // The next entry: its name and size become current, its data is next to read. Data of
  // the previous entry not read is decoded and dropped. False at the end of a sound stream
  // (then report().fault is none) or on a fault.
  bool next();

  // The current entry (valid after next() returned true): name without terminator.
  const char16_t* name() const { return name_; }
  size_t name_length() const { return name_length_; }
  uint64_t size() const { return size_; }
  size_t index() const { return index_; }
  // Its data not yet read.
  uint64_t left() const { return left_; }

  // Exactly `count` more bytes of the current entry's data into `dst`; `count` must not
  // exceed left(). False on a fault.
  bool read(void* dst, size_t count);

  // From the end of the frame being read on, the frames are decoded on up to `threads`
  // threads of their own (payload/frame_threads.h; 0: one per processor, at most
  // kDecodeThreadsAtMost), ahead of the reads, and read from their memory. Only for a
  // block with a frame table and frames left after the current one, and never more
  // threads than those frames; returns the threads started, 0 when the walk stays on this
  // thread.
  unsigned decode_ahead(unsigned threads = 0);
  // Decoding a byte costs about two and a half times what the one thread that writes the
  // files spends on it (measured under Wine), so four threads keep that writer busy on any
  // machine; more would only hold more frames in memory (one each) waiting for it.
  static constexpr unsigned kDecodeThreadsAtMost = 4;

  // Whether the stream ended soundly: the last next() returned false without a fault.
  bool finished() const { return finished_; }
  const walk_report& report() const { return report_; }
  const walk_frame& frame() const { return frame_; }
  const walk_frame_extent* frames() const { return frames_; }
  // How far the walk has come, in bytes of frame().frame_size, near enough for a progress
  // bar: the frames before the current one whole, and of the current one the input the
  // decoder has taken in, or, once frames come decoded from threads, its stream bytes
  // read as a share of its size.
  uint64_t consumed() const;
  // Frees the decoder, the window and the recorded names; open() may follow.
  void close();

 private:
  size_t pull(unsigned char* out, size_t count);
  size_t decode_into(unsigned char* out, size_t capacity);
  bool may_produce() const;
  bool fail(walk_fault fault);
  bool check_layout(const unsigned char* block, uint64_t size);
  bool check_table(const unsigned char* table, size_t size);
  bool check_frame_header(const walk_frame_extent& extent);
  void enter_frame(size_t index);
  bool end_of_frame();
  void next_decoded_frame();
  void drop_threads();
  bool finish_stream();

  const unsigned char* block_ = nullptr;
  void* decoder_ = nullptr;  // ZSTD_DCtx, kept out of this header
  const unsigned char* input_ = nullptr;
  size_t input_size_ = 0;
  size_t input_position_ = 0;
  unsigned char* window_ = nullptr;
  const unsigned char* window_view_ = nullptr;  // window_, or a frame decoded on a thread
  size_t window_fill_ = 0;
  size_t window_position_ = 0;
  bool output_was_full_ = false;
  bool frame_complete_ = false;  // the last frame has ended: the stream is over
  walk_frame_extent* frames_ = nullptr;  // frame_.frame_count of them
  size_t current_frame_ = 0;
  uint64_t frame_produced_ = 0;  // stream bytes the current frame has given so far
  frame_threads* threads_ = nullptr;
  bool threaded_ = false;        // the current frame comes from threads_
  bool holding_frame_ = false;   // and its bytes are in window_view_

  walk_frame frame_;
  walk_report report_;
  bool opened_ = false;
  bool finished_ = false;
  bool in_entry_ = false;
  char16_t name_[kEntryNameCapacity] = {};
  size_t name_length_ = 0;
  uint64_t size_ = 0;
  uint64_t left_ = 0;
  size_t index_ = 0;

  entry_path_set paths_;
};
