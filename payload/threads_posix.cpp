// platform/threads.h for the builder's side (onefile-pack, its tests and the fuzz
// targets): POSIX threads. The launcher links platform/threads.cpp instead.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "platform/threads.h"

namespace {

struct gate_parts {
  pthread_mutex_t lock;
  pthread_cond_t condition;
};
static_assert(sizeof(gate_parts) <= sizeof(thread_gate::state));

// A zeroed gate is taken for a fresh one: initialised on first use, under a lock of its own.
pthread_mutex_t first_use = PTHREAD_MUTEX_INITIALIZER;

gate_parts* parts(thread_gate* gate) {
  auto* p = reinterpret_cast<gate_parts*>(gate->state);
  // The last byte of the state marks a gate made ready.
  unsigned char& ready = gate->state[sizeof gate->state - 1];
  static_assert(sizeof(gate_parts) < sizeof(thread_gate::state));
  if (__atomic_load_n(&ready, __ATOMIC_ACQUIRE) == 0) {
    pthread_mutex_lock(&first_use);
    if (ready == 0) {
      pthread_mutex_init(&p->lock, nullptr);
      pthread_cond_init(&p->condition, nullptr);
      __atomic_store_n(&ready, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&first_use);
  }
  return p;
}

struct thread_start {
  void (*work)(void*);
  void* argument;
  pthread_t thread;
};

void* run_thread(void* given) {
  auto* start = static_cast<thread_start*>(given);
  start->work(start->argument);
  return nullptr;
}

}  // namespace

void gate_enter(thread_gate* gate) { pthread_mutex_lock(&parts(gate)->lock); }

void gate_leave(thread_gate* gate) { pthread_mutex_unlock(&parts(gate)->lock); }

void gate_wait(thread_gate* gate) { pthread_cond_wait(&parts(gate)->condition, &parts(gate)->lock); }

void gate_wake_all(thread_gate* gate) { pthread_cond_broadcast(&parts(gate)->condition); }

void* start_thread(void (*work)(void*), void* argument) {
  auto* start = new (std::nothrow) thread_start{work, argument, {}};
  if (start == nullptr) return nullptr;
  if (pthread_create(&start->thread, nullptr, run_thread, start) != 0) {
    delete start;
    return nullptr;
  }
  return start;
}

void join_thread(void* thread) {
  auto* start = static_cast<thread_start*>(thread);
  pthread_join(start->thread, nullptr);
  delete start;
}

unsigned processor_count() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}
