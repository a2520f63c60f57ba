/*
 * Windows side of threads.h: a gate's zeroed bytes serve as an SRW lock and a condition variable,
 * and each new thread gets its work and argument through a heap block that the thread frees
 * itself. gate_wait must be called while the gate is entered.
 */
#include "platform/threads.h"

#include <cstdlib>

#include "platform/win32.h"

namespace {

struct gate_parts {
  SRWLOCK lock;
  CONDITION_VARIABLE condition;
};
static_assert(sizeof(gate_parts) <= sizeof(thread_gate::state));
// SRWLOCK_INIT and CONDITION_VARIABLE_INIT are all zeros: a zeroed gate is ready.

gate_parts* parts(thread_gate* gate) { return reinterpret_cast<gate_parts*>(gate->state); }

struct thread_start {
  void (*work)(void*);
  void* argument;
};

DWORD WINAPI run_thread(void* given) {
  // Copied out before the free: start_thread frees the block only when CreateThread fails, so
  // exactly one side frees it.
  thread_start start = *static_cast<thread_start*>(given);
  std::free(given);
  start.work(start.argument);
  return 0;
}

}  // namespace

void gate_enter(thread_gate* gate) { AcquireSRWLockExclusive(&parts(gate)->lock); }

void gate_leave(thread_gate* gate) { ReleaseSRWLockExclusive(&parts(gate)->lock); }

void gate_wait(thread_gate* gate) {
  SleepConditionVariableSRW(&parts(gate)->condition, &parts(gate)->lock, INFINITE, 0);
}

void gate_wake_all(thread_gate* gate) { WakeAllConditionVariable(&parts(gate)->condition); }

void* start_thread(void (*work)(void*), void* argument) {
  auto* start = static_cast<thread_start*>(std::malloc(sizeof(thread_start)));
  if (start == nullptr) return nullptr;
  *start = {work, argument};
  HANDLE thread = CreateThread(nullptr, 0, run_thread, start, 0, nullptr);
  if (thread == nullptr) std::free(start);
  return thread;
}

void join_thread(void* thread) {
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

unsigned processor_count() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  unsigned count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    // Each pass clears the lowest set bit: mask 0b1011 takes three passes, count 3.
    for (; process != 0; process &= process - 1) ++count;
  }
  // A failed affinity query leaves count 0, reported as 1.
  return count != 0 ? count : 1;
}
