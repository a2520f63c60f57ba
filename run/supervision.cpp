#include "run/supervision.h"

#include <atomic>

#include "run/run_state.h"

namespace {

constexpr uint32_t kDeletionRetryMs = 100;

// Who ends the process: the first of an event and an error exit takes it.
enum : int { kEndingNone = 0, kEndingByEvent = 1, kEndingByError = 2 };

std::atomic<bool> lock_taken{false};
bool main_holds_lock = false;  // main thread only
std::atomic<bool> stop_requested{false};
std::atomic<int> ending{kEndingNone};
std::atomic<bool> main_parked{false};
std::atomic<bool> deletion_claimed{false};
std::atomic<bool> deletion_done{false};
std::atomic<int> deletions{0};

void release_main_lock() {
  if (!main_holds_lock) return;
  main_holds_lock = false;
  supervision_unlock();
}

void delete_unpack_directory(int retries) {
  // All or nothing: while anything of the run's directory is open or runs (a helper that
  // left the run's jobs and holds none of its handles still has its program and files
  // open), nothing of it is deleted, and the sweep of a later launch tries again once
  // nothing is. A deletion that removes what it can would take the files from under such
  // a helper.
  for (int attempt = 0; attempt <= retries; ++attempt) {
    if (attempt > 0) sleep_ms(kDeletionRetryMs);
    if (remove_tree_if_unused(unpack_directory.text) == tree_removal::removed) return;
  }
}

}  // namespace

void supervision_lock() {
  while (lock_taken.exchange(true, std::memory_order_acquire)) sleep_ms(1);
}

void supervision_unlock() { lock_taken.store(false, std::memory_order_release); }

bool begin_supervised_change() {
  supervision_lock();
  if (!stop_requested.load()) {
    main_holds_lock = true;
    return true;
  }
  supervision_unlock();
  return false;
}

void end_supervised_change() {
  main_holds_lock = false;
  supervision_unlock();
}

void request_stop() { stop_requested.store(true); }

bool main_thread_parked() { return main_parked.load(); }

bool claim_ending_by_event() {
  int expected = kEndingNone;
  return ending.compare_exchange_strong(expected, kEndingByEvent);
}

void wait_to_be_ended() {
  for (;;) sleep_ms(kWaitForever);
}

void park_main_thread() {
  release_main_lock();
  main_parked.store(true);
  wait_to_be_ended();
}

void unpack_stop_point(native_handle open_file) {
  if (!stop_requested.load(std::memory_order_relaxed)) return;
  if (open_file != nullptr) close_handle(open_file);
  park_main_thread();
}

void settle_before_error_exit() {
  // First of all: a handler may be waiting for the lock.
  release_main_lock();
  if (unpack_open_file != nullptr) close_handle(unpack_open_file);
  unpack_open_file = nullptr;
  if (unpack_repair_lock != nullptr) close_handle(unpack_repair_lock);
  unpack_repair_lock = nullptr;
  int expected = kEndingNone;
  if (!ending.compare_exchange_strong(expected, kEndingByError) && expected != kEndingByError) park_main_thread();
  if (unpack_root_owned.load()) delete_unpack_directory_once(kDeletionRetries);
}

void delete_unpack_directory_once(int retries) {
  if (deletion_claimed.exchange(true)) {
    while (!deletion_done.load()) sleep_ms(10);
    return;
  }
  deletions.fetch_add(1);
  native_handle sign = unpack_sign.exchange(nullptr);
  // Never under a process of the run that still lives (a helper the application left
  // running, with or without this run's handles): each of them gets a hold of its own on
  // the directory, which stays until a later launch's sweep finds nothing holding it.
  bool alive = run_processes_alive(sign) > 0;
  if (sign != nullptr) {
    close_handle(sign);
    // Anyone else still holding it: a process that inherited the hold from the run.
    alive = alive || directory_in_use(unpack_directory.text);
  }
  if (!alive) delete_unpack_directory(retries);
  deletion_done.store(true);
}

int unpack_deletion_count() { return deletions.load(); }
