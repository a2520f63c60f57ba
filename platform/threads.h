// Threads that work beside the main thread and are waited for: the payload's frame
// decoders (payload/frame_threads.h). Plain declarations without Windows types, so that
// the same code runs on the builder's side, which links payload/threads_posix.cpp in place
// of platform/threads.cpp.
#pragma once

#include <cstddef>

// A lock and a condition to wait on under it (an SRW lock and a condition variable; a
// mutex and a condition variable in POSIX). Zero-initialised it is ready to use, and it
// needs no cleanup.
struct thread_gate {
  alignas(8) unsigned char state[128] = {};
};

void gate_enter(thread_gate* gate);
void gate_leave(thread_gate* gate);
// Leaves the gate, waits until woken (or spuriously), enters again.
void gate_wait(thread_gate* gate);
void gate_wake_all(thread_gate* gate);

// Starts `work(argument)` on a thread of its own; null when no thread can be had.
void* start_thread(void (*work)(void*), void* argument);
// Waits for the thread to end and lets go of it.
void join_thread(void* thread);

// The processors this process may run on (at least 1).
unsigned processor_count();
