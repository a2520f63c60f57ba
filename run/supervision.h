// The hand-over between the main thread and the thread that handles a console event (or
// a windowed launcher's end of session), and the one deletion of the unpack directory
// both may start. Below the rooms that use it: the error exits (run/fail.cpp), the
// unpack run (launcher/), the child's supervision (roles/cleanup.cpp).
//
//  - Changes to what the cleanup looks at are made inside one small lock: the unpack
//    directory coming into being (together with the flags that say it is ours and being
//    written), and the child starting. An event sets the stop request and then passes
//    through the same lock, so either the main thread sees the request first (and
//    creates nothing more: it parks) or the handler sees the whole change.
//  - The deletion runs once; whichever thread comes second waits for it to finish, so
//    that neither ends the process in the middle of it.
//  - Whoever comes first of an event and an error exit ends the process: the event with
//    the child's code (or STATUS_CONTROL_C_EXIT), the error exit with 2. The other waits.
//    An error exit never parks or ends the process while the main thread holds the lock.
#pragma once

#include <cstdint>

#include "platform/platform.h"

inline constexpr int kDeletionRetries = 20;  // 100 ms apart

// Brackets a change of what the cleanup looks at (main thread). False, with nothing
// held, when an event came first: the caller then creates nothing and parks. An error
// exit inside the bracket releases it.
bool begin_supervised_change();
void end_supervised_change();
// The handler's side of the same lock, for what it takes over (the child's handle).
void supervision_lock();
void supervision_unlock();

// The handler: asks the main thread to stop; then whether the main thread has parked.
void request_stop();
bool main_thread_parked();
// The handler: true when this event ends the process; false when an error exit or an
// earlier event already does (the caller then waits to be ended).
bool claim_ending_by_event();

// The main thread's end once an event has taken over: it waits to be ended. Releases
// the bracket first if the main thread holds it.
[[noreturn]] void park_main_thread();
// Any thread that has nothing left to do but wait for another to end the process.
[[noreturn]] void wait_to_be_ended();
// Checked by the unpack run before each entry and between writes: parks the main thread
// (after closing the file it has open) once an event asked the run to stop.
void unpack_stop_point(native_handle open_file);
// Called by the error exits before they print: releases the bracket if held; parks
// silently when an event is ending the process anyway; otherwise closes the entry file
// the unpack run has open (and the cache's repair lock) and removes the unpack directory
// if this run created it.
void settle_before_error_exit();

// Deletes the unpack directory (closing this run's hold on it first) with `retries`
// re-tries 100 ms apart; a second caller waits for the first to finish. A run that is
// still alive (a process of its job runs, or another process holds the directory) keeps
// it: its living processes get holds of their own, and the sweep of a later launch
// removes it once none is left.
void delete_unpack_directory_once(int retries);
// How many times the unpack directory's deletion has run in this process (0 or 1).
int unpack_deletion_count();
