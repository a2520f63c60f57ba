#include "payload/frame_threads.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>
#include <new>

#include "platform/threads.h"

namespace {

enum class slot_state : unsigned char { waiting, decoding, done, failed };

constexpr unsigned kMostThreads = 64;

}  // namespace

struct frame_threads::slot {
  unsigned char* bytes = nullptr;
  slot_state state = slot_state::waiting;
  walk_fault fault = walk_fault::none;
  const char* decoder_error = nullptr;
};

struct frame_threads::shared {
  const unsigned char* block = nullptr;
  const walk_frame_extent* frames = nullptr;
  size_t first = 0;
  size_t count = 0;
  slot* slots = nullptr;  // count - first of them
  size_t next = 0;        // the next frame for a thread to take
  size_t given_back = 0;  // frames before this one are read and freed
  size_t ahead = 0;       // frames from given_back on that may be decoded
  bool stopping = false;
  thread_gate gate;  // over all of the above and the slots
  void* threads[kMostThreads] = {};
};


void frame_threads::work(void* state) {
  shared& s = *static_cast<shared*>(state);
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  gate_enter(&s.gate);
  for (;;) {
    while (!s.stopping && s.next < s.count && s.next >= s.given_back + s.ahead) gate_wait(&s.gate);
    if (s.stopping || s.next == s.count) break;
    size_t index = s.next++;
    slot& mine = s.slots[index - s.first];
    mine.state = slot_state::decoding;
    gate_leave(&s.gate);

    const walk_frame_extent& frame = s.frames[index];
    // The table's count was held to what the frame's blocks can give when the block was
    // opened, so this is no more than the frame may take.
    size_t size = static_cast<size_t>(frame.stream_bytes);
    unsigned char* bytes = static_cast<unsigned char*>(std::malloc(size != 0 ? size : 1));
    walk_fault fault = walk_fault::none;
    const char* decoder_error = nullptr;
    if (bytes == nullptr || decoder == nullptr) {
      fault = walk_fault::no_memory;
    } else {
      size_t result = ZSTD_decompressDCtx(decoder, bytes, size, s.block + frame.offset, frame.size);
      if (ZSTD_isError(result) && ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall) {
        fault = walk_fault::frame_size_mismatch;
      } else if (ZSTD_isError(result)) {
        fault = walk_fault::frame_damaged;
        decoder_error = ZSTD_getErrorName(result);
      } else if (result != size) {
        fault = walk_fault::frame_size_mismatch;
      }
    }
    if (fault != walk_fault::none) {
      std::free(bytes);
      bytes = nullptr;
    }

    gate_enter(&s.gate);
    mine.bytes = bytes;
    mine.fault = fault;
    mine.decoder_error = decoder_error;
    mine.state = fault == walk_fault::none ? slot_state::done : slot_state::failed;
    gate_wake_all(&s.gate);
  }
  gate_leave(&s.gate);
  ZSTD_freeDCtx(decoder);
}

frame_threads::~frame_threads() { stop(); }

bool frame_threads::start(const unsigned char* block, const walk_frame_extent* frames, size_t first, size_t count,
                          unsigned threads) {
  stop();
  if (first >= count || threads == 0) return false;
  if (threads > kMostThreads) threads = kMostThreads;
  if (threads > count - first) threads = static_cast<unsigned>(count - first);
  // malloc and placement new: the nothrow operator new would link the C++ runtime's
  // exception handling into the launcher.
  void* memory = std::malloc(sizeof(shared));
  if (memory == nullptr) return false;
  shared_ = new (memory) shared;
  shared_->slots = static_cast<slot*>(std::malloc((count - first) * sizeof(slot)));
  if (shared_->slots == nullptr) {
    std::free(shared_);
    shared_ = nullptr;
    return false;
  }
  for (size_t i = 0; i < count - first; ++i) new (&shared_->slots[i]) slot;
  shared_->block = block;
  shared_->frames = frames;
  shared_->first = shared_->next = shared_->given_back = first;
  shared_->count = count;
  // In memory at most: the frame being read, and one on each thread.
  shared_->ahead = threads + 1;
  while (thread_count_ < threads && (shared_->threads[thread_count_] = start_thread(work, shared_)) != nullptr) {
    ++thread_count_;
  }
  if (thread_count_ == 0) {
    stop();
    return false;
  }
  return true;
}

const unsigned char* frame_threads::take(size_t index, walk_fault* fault, const char** decoder_error) {
  shared& s = *shared_;
  gate_enter(&s.gate);
  slot& wanted = s.slots[index - s.first];
  while (wanted.state == slot_state::waiting || wanted.state == slot_state::decoding) gate_wait(&s.gate);
  gate_leave(&s.gate);
  *fault = wanted.fault;
  *decoder_error = wanted.decoder_error;
  return wanted.bytes;
}

void frame_threads::give_back(size_t index) {
  shared& s = *shared_;
  gate_enter(&s.gate);
  slot& done = s.slots[index - s.first];
  std::free(done.bytes);
  done.bytes = nullptr;
  s.given_back = index + 1;
  gate_wake_all(&s.gate);
  gate_leave(&s.gate);
}

void frame_threads::stop() {
  if (shared_ == nullptr) return;
  gate_enter(&shared_->gate);
  shared_->stopping = true;
  gate_wake_all(&shared_->gate);
  gate_leave(&shared_->gate);
  for (unsigned i = 0; i < thread_count_; ++i) join_thread(shared_->threads[i]);
  for (size_t i = 0; i < shared_->count - shared_->first; ++i) std::free(shared_->slots[i].bytes);
  std::free(shared_->slots);  // slot and shared are trivially destructible
  std::free(shared_);
  shared_ = nullptr;
  thread_count_ = 0;
}
