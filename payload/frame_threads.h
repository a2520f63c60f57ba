// Decoding a block's independent frames on threads of their own, ahead of the one walk
// that reads them in order (payload/walker.h). Each thread takes the next frame not yet
// taken and decodes all of it, in one call, into memory of the size the frame table
// records; a frame that decodes to any other size, or that libzstd refuses (its content
// checksum included), is reported as the walk reports it. A thread waits while the frame
// being read and one frame per thread are in memory, so that what is held is that many
// frames' worth whatever the block's size.
//
// Plain code for both sides: threads through platform/threads.h (Windows' own in the
// launcher, POSIX threads in the builder), no exceptions, libzstd's decoder only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/walker.h"

class frame_threads {
 public:
  frame_threads() = default;
  ~frame_threads();
  frame_threads(const frame_threads&) = delete;
  frame_threads& operator=(const frame_threads&) = delete;

  // Starts up to `threads` threads on frames first..count-1 of `frames` (whose table
  // counts are known). False when not even one thread or the bookkeeping could be had;
  // the frames are then for the caller to decode.
  bool start(const unsigned char* block, const walk_frame_extent* frames, size_t first, size_t count,
             unsigned threads);
  // Waits for frame `index`, taken in order from `first`: its bytes, exactly its table
  // count of them, valid until give_back(index); or null, with `fault` (and libzstd's
  // words for a damaged frame) set.
  const unsigned char* take(size_t index, walk_fault* fault, const char** decoder_error);
  void give_back(size_t index);
  // Ends the threads (each finishes the frame it is on) and frees what they decoded.
  void stop();
  unsigned thread_count() const { return thread_count_; }

 private:
  struct slot;
  struct shared;
  static void work(void* state);

  shared* shared_ = nullptr;
  unsigned thread_count_ = 0;
};
