#include "roles/cleanup.h"

#include <atomic>

#include "run/fail.h"
#include "run/messages.h"
#include "run/run_state.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "roles/role.h"
#include "run/supervision.h"

namespace {

constexpr uint32_t kChildGraceMs = 5000;
// Windows gives a process about five seconds after a close, log-off or shut-down event:
// the child's grace and ten re-tries of the deletion fit in that with room to spare.
constexpr uint32_t kClosingChildGraceMs = 3000;
constexpr int kClosingDeletionRetries = 10;
// How long the handler waits for the main thread to stop writing. A 32 KiB write takes
// far less; the bound only matters if the main thread is stuck in the system.
constexpr uint32_t kParkWaitMs = 2000;
// After terminating the child: how long to wait for it to be gone before its directory
// is deleted (the termination itself is asynchronous).
constexpr uint32_t kTerminationWaitMs = 1000;

enum : int { kEventCtrlC = 0, kEventBreak = 1, kEventClose = 2, kEventLogoff = 5, kEventShutdown = 6 };

std::atomic<native_handle> shared_child{nullptr};  // the handler's duplicate of the child handle
std::atomic<bool> child_code_known{false};
std::atomic<uint32_t> child_code{0};

}  // namespace

bool budget_for_event(uint32_t event, event_budget* budget) {
  switch (event) {
    case kEventCtrlC:
    case kEventBreak:
      *budget = event_budget{kChildGraceMs, kDeletionRetries};
      return true;
    case kEventClose:
    case kEventShutdown:
      *budget = event_budget{kClosingChildGraceMs, kClosingDeletionRetries};
      return true;
    default:
      return false;
  }
}

void register_console_control() {
  if (!add_console_control_handler(on_console_control)) fail_with_message(kMessageNoSignalHandler);
}

void watch_session_end_messages() {
  // WM_ENDSESSION reaches only the windows of the session that ends: for this process,
  // its own log-off is as final as a shut-down.
  watch_session_end([](bool) { on_console_control(kEventShutdown); });
}

int on_console_control(uint32_t event) {
  // A console's log-off event reaches a process run as or under a service at every user's
  // log-off, whoever it is; a service's launch must not end then. Handled by doing
  // nothing, so that the system's own handler does not end the parent either: the
  // application gets the event itself and does what it would do if started directly.
  if (event == kEventLogoff) return 1;
  event_budget budget;
  if (!budget_for_event(event, &budget)) return 0;
  // Returning would hand the event to the system's handler, which ends the process at
  // once (with 0 under Wine): never before the cleanup is done and the code chosen.
  if (!claim_ending_by_event()) wait_to_be_ended();
  end_process_from_any_thread(settle_console_event(event));
}

uint32_t settle_console_event(uint32_t event) {
  event_budget budget;
  if (!budget_for_event(event, &budget)) budget = event_budget{kChildGraceMs, kDeletionRetries};
  request_stop();
  // Passing through the lock lets a change in progress (the directory's creation, the
  // child's start) finish; every later one sees the stop request. From here on the main
  // thread either parks at its next stop point or has already published the child,
  // which is then waited for. Only a main thread still writing needs waiting for.
  supervision_lock();
  native_handle child = shared_child.exchange(nullptr);
  supervision_unlock();
  for (uint32_t waited = 0; waited < kParkWaitMs && unpack_writing.load() && !main_thread_parked(); waited += 10) {
    sleep_ms(10);
  }
  uint32_t code = kStatusControlCExit;
  if (child != nullptr) {
    if (!wait_for_process(child, budget.child_grace_ms)) {
      terminate_process(child, kStatusControlCExit);
      wait_for_process(child, kTerminationWaitMs);
    }
    if (!process_exit_code(child, &code) || code == kStillActive) code = kStatusControlCExit;
    close_handle(child);
  } else if (child_code_known.load()) {
    code = child_code.load();  // the child had ended before the event
  }
  if (unpack_started.load()) delete_unpack_directory_once(budget.deletion_retries);
  return code;
}

void cleanup_run() {
  if (!unpack_started.load()) return;
  delete_unpack_directory_once(kDeletionRetries);
}

namespace {

// A suspended child that cannot be supervised is ended before it ever ran.
[[noreturn]] void abandon_child(started_process started, uint32_t error) {
  terminate_process(started.process, kStatusControlCExit);
  close_handle(started.thread);
  close_handle(started.process);
  end_supervised_change();
  fail_with_system_error(kMessageLaunchFailed, error);
}

}  // namespace

native_handle start_child(const wchar_t* image, wchar_t* command_line, uint32_t* start_error,
                          const wchar_t* directory, bool no_console_window) {
  if (!begin_supervised_change()) park_main_thread();
  started_process started = start_process_suspended(image, command_line, directory, no_console_window);
  uint32_t error = last_error();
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

void end_child(native_handle child, uint32_t exit_code) {
  // Published before the handle is taken back: a handler that finds no child then
  // knows the code the launch ends with.
  child_code.store(exit_code);
  child_code_known.store(true);
  supervision_lock();
  native_handle duplicate = shared_child.exchange(nullptr);
  supervision_unlock();
  if (duplicate != nullptr) close_handle(duplicate);
  close_handle(child);
}
