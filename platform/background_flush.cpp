// Flushing written files to the disk on threads of their own. One flush at a time costs a
// journal commit per file (about 2 ms each on this project's ext4 machines, so seconds for
// a few thousand files); many flushes in flight at once are committed together, and none
// of them waits on the thread that decodes and writes.
#include <cstdlib>
#include <cwchar>

#include "platform/platform.h"
#include "platform/win32.h"

namespace {

// Enough flushes in flight for the file system to commit them in groups; each thread
// mostly waits on the disk, with a small stack.
constexpr int kFlushThreads = 32;
constexpr SIZE_T kFlushThreadStack = 64 * 1024;

struct flush_queue {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE queued = CONDITION_VARIABLE_INIT;   // a path was added
  CONDITION_VARIABLE drained = CONDITION_VARIABLE_INIT;  // nothing is pending any more
  wchar_t** paths = nullptr;  // [head, tail) wait for a thread; each its own heap copy
  size_t head = 0;
  size_t tail = 0;
  size_t capacity = 0;
  size_t pending = 0;  // queued or being flushed
  uint32_t error = 0;  // the first failure since the last finish
  int threads = 0;
  bool started = false;
};
flush_queue queue;

// Opens the file again (the writer's handle is closed: nothing it holds keeps the folder
// from being removed by an error exit meanwhile) and flushes it. 0 or the system's code.
uint32_t flush_path(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  uint32_t error = FlushFileBuffers(file) ? 0 : GetLastError();
  CloseHandle(file);
  return error;
}

void note_done(uint32_t error) {
  AcquireSRWLockExclusive(&queue.lock);
  if (queue.error == 0) queue.error = error;
  if (--queue.pending == 0) WakeAllConditionVariable(&queue.drained);
  ReleaseSRWLockExclusive(&queue.lock);
}

DWORD WINAPI flush_thread(void*) {
  for (;;) {
    AcquireSRWLockExclusive(&queue.lock);
    while (queue.head == queue.tail) SleepConditionVariableSRW(&queue.queued, &queue.lock, INFINITE, 0);
    wchar_t* path = queue.paths[queue.head++];
    ReleaseSRWLockExclusive(&queue.lock);
    uint32_t error = flush_path(path);
    std::free(path);
    note_done(error);
  }
}

void start_threads() {
  queue.started = true;
  for (int i = 0; i < kFlushThreads; ++i) {
    HANDLE thread = CreateThread(nullptr, kFlushThreadStack, flush_thread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 nullptr);
    if (thread == nullptr) break;
    CloseHandle(thread);  // parked on the queue for the rest of the process
    ++queue.threads;
  }
}

// Room for one more path at the tail; false when there is none to be had.
bool make_room() {
  if (queue.head == queue.tail) queue.head = queue.tail = 0;
  if (queue.tail < queue.capacity) return true;
  size_t capacity = queue.capacity == 0 ? 1024 : 2 * queue.capacity;
  auto* grown = static_cast<wchar_t**>(std::realloc(queue.paths, capacity * sizeof(wchar_t*)));
  if (grown == nullptr) return false;
  queue.paths = grown;
  queue.capacity = capacity;
  return true;
}

}  // namespace

void flush_in_background(const wchar_t* path) {
  AcquireSRWLockExclusive(&queue.lock);
  if (!queue.started) start_threads();
  wchar_t* copy = queue.threads > 0 ? _wcsdup(path) : nullptr;
  if (copy != nullptr && make_room()) {
    queue.paths[queue.tail++] = copy;
    ++queue.pending;
    WakeConditionVariable(&queue.queued);
    ReleaseSRWLockExclusive(&queue.lock);
    return;
  }
  // No thread or no memory: flushed here, as it would have been without the threads.
  std::free(copy);
  ++queue.pending;
  ReleaseSRWLockExclusive(&queue.lock);
  note_done(flush_path(path));
}

uint32_t finish_background_flushes() {
  AcquireSRWLockExclusive(&queue.lock);
  while (queue.pending > 0) SleepConditionVariableSRW(&queue.drained, &queue.lock, INFINITE, 0);
  uint32_t error = queue.error;
  queue.error = 0;
  ReleaseSRWLockExclusive(&queue.lock);
  return error;
}
