#include "roles/cleanup.h"

#include <atomic>

#include "launcher/fail.h"
#include "launcher/messages.h"
#include "launcher/run_state.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "roles/role.h"

namespace {

constexpr uint32_t kChildGraceMs = 5000;
constexpr int kDeletionRetries = 20;
constexpr uint32_t kDeletionRetryMs = 100;
// How long the handler waits for the main thread to stop writing. A 32 KiB write takes
// far less; the bound only matters if the main thread is stuck in the system.
constexpr uint32_t kParkWaitMs = 2000;

enum : int { kEventCtrlC = 0, kEventBreak = 1, kEventClose = 2, kEventLogoff = 5, kEventShutdown = 6 };

std::atomic<bool> supervision_lock{false};
std::atomic<native_handle> shared_child{nullptr};  // the handler's duplicate of the child handle
std::atomic<bool> stop_requested{false};
std::atomic<bool> main_parked{false};
std::atomic<bool> deletion_claimed{false};
std::atomic<bool> deletion_done{false};
std::atomic<int> deletions{0};

void lock() {
  while (supervision_lock.exchange(true, std::memory_order_acquire)) sleep_ms(1);
}

void unlock() { supervision_lock.store(false, std::memory_order_release); }


void delete_unpack_directory() {
  // The shell takes a list of paths ended by an empty one: the path, then two NULs.
  static wchar_t path_list[kPathCapacity + 1];
  size_t n = 0;
  for (; unpack_directory.text[n] != L'\0'; ++n) path_list[n] = unpack_directory.text[n];
  path_list[n] = L'\0';
  path_list[n + 1] = L'\0';

  // First a plain depth-first deletion, which removes links without following them and
  // is far cheaper than the shell's. Whatever it leaves (a file held open, say) goes to
  // the shell's deletion and its re-tries; never while a link is left inside, since the
  // shell's deletion would follow it out of the directory.
  for (int attempt = 0; attempt <= kDeletionRetries; ++attempt) {
    if (attempt > 0) {
      if (!is_directory(unpack_directory.text)) return;
      sleep_ms(kDeletionRetryMs);
    }
    bool links_removed = remove_tree(unpack_directory.text);
    if (links_removed && is_directory(unpack_directory.text)) shell_delete(path_list);
  }
}

void delete_unpack_directory_once() {
  if (deletion_claimed.exchange(true)) {
    while (!deletion_done.load()) sleep_ms(10);
    return;
  }
  deletions.fetch_add(1);
  native_handle sign = unpack_sign.exchange(nullptr);
  if (sign != nullptr) close_handle(sign);
  delete_unpack_directory();
  deletion_done.store(true);
}

}  // namespace

void park_main_thread() {
  main_parked.store(true);
  for (;;) sleep_ms(kWaitForever);
}

bool begin_supervised_change() {
  lock();
  if (!stop_requested.load()) return true;
  unlock();
  return false;
}

void end_supervised_change() { unlock(); }

void register_console_control() {
  if (!add_console_control_handler(on_console_control)) fail_with_message(kMessageNoSignalHandler);
}

int on_console_control(uint32_t event) {
  switch (event) {
    case kEventCtrlC:
    case kEventBreak:
    case kEventClose:
    case kEventLogoff:
    case kEventShutdown: {
      stop_requested.store(true);
      // Passing through the lock lets a change in progress (the directory's creation,
      // the child's start) finish; every later one sees the stop request. From here on
      // the main thread either parks at its next stop point or has already published
      // the child, which the cleanup then waits for. Only a main thread still writing
      // needs waiting for.
      lock();
      unlock();
      for (uint32_t waited = 0; waited < kParkWaitMs && unpack_writing.load() && !main_parked.load(); waited += 10) {
        sleep_ms(10);
      }
      cleanup_run();
      break;
    }
    default:
      break;
  }
  return 0;
}

void cleanup_run() {
  lock();
  native_handle child = shared_child.exchange(nullptr);
  unlock();
  if (child != nullptr) {
    if (!wait_for_process(child, kChildGraceMs)) terminate_process(child, 0);
    close_handle(child);
  }
  if (!unpack_started.load()) return;
  delete_unpack_directory_once();
}

namespace {

// A suspended child that cannot be supervised is ended before it ever ran.
[[noreturn]] void abandon_child(started_process started, uint32_t error) {
  terminate_process(started.process, 0);
  close_handle(started.thread);
  close_handle(started.process);
  end_supervised_change();
  fail_with_system_error(kMessageLaunchFailed, error);
}

}  // namespace

native_handle start_child(const wchar_t* image, wchar_t* command_line, const wchar_t* proof_value,
                          uint32_t* start_error) {
  if (!begin_supervised_change()) park_main_thread();
  set_env(kChildProofVariable, proof_value);
  started_process started = start_process_suspended(image, command_line);
  uint32_t error = last_error();
  unset_env(kChildProofVariable);
  if (started.process == nullptr) {
    end_supervised_change();
    *start_error = error;
    return nullptr;
  }
  // The child has not run yet. Without a handle for the handler it must never run: the
  // handler would take it for not started and delete the directory under it.
  native_handle duplicate = duplicate_handle(started.process);
  if (duplicate == nullptr) abandon_child(started, last_error());
  shared_child.store(duplicate);
  // Where the job cannot be had (an older system, a job of ours that forbids it) the run
  // goes on as before: the child then outlives a parent that is killed.
  place_in_lifetime_job(started.process);
  if (!resume_thread(started.thread)) {
    error = last_error();
    close_handle(shared_child.exchange(nullptr));
    abandon_child(started, error);
  }
  close_handle(started.thread);
  end_supervised_change();
  return started.process;
}

void end_child(native_handle child) {
  lock();
  native_handle duplicate = shared_child.exchange(nullptr);
  unlock();
  if (duplicate != nullptr) close_handle(duplicate);
  close_handle(child);
}

void unpack_stop_point(native_handle open_file) {
  if (!stop_requested.load(std::memory_order_relaxed)) return;
  if (open_file != nullptr) close_handle(open_file);
  park_main_thread();
}

void settle_before_error_exit() {
  if (unpack_open_file != nullptr) close_handle(unpack_open_file);
  unpack_open_file = nullptr;
  if (stop_requested.load()) park_main_thread();
  if (unpack_root_owned.load()) delete_unpack_directory_once();
}

int unpack_deletion_count() { return deletions.load(); }
