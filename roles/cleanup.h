// Cleanup after the run and on console events (parent role): the console control
// handler, the child's start and end as the handler sees them, and the grace each event
// gives the child. The hand-over with the main thread (the lock, the stop request, who
// ends the process, the one deletion) is run/supervision.h's.
//
//  - The main thread owns its child handle; the handler gets a duplicate of its own
//    through an atomic exchange, so no handle is closed twice or used after its close.
//    The child is started suspended and runs only once the duplicate exists: a child
//    that the handler could not see (and so might delete the directory under) never runs.
//  - A console event during the unpack run asks the main thread to stop writing: it
//    closes the file it has open at its next entry or 32 KiB chunk and parks, and the
//    handler deletes the directory with no file of ours held open. A failure the main
//    thread meets after a stop request parks it silently: the handler is ending the
//    process, and a plain Ctrl+C prints nothing.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "run/supervision.h"

// SetConsoleCtrlHandler(on_console_control); "Error, failed to register signal handler."
void register_console_control();
// A windowed launcher's parent has no console, so no console event reaches it: log-off
// and shut-down arrive as WM_ENDSESSION at a hidden window of its own instead (on a thread
// of its own), and are handled there exactly as the console's log-off and shut-down
// events are. Where the window cannot be had the run goes on without it.
void watch_session_end_messages();

// The exit code of a launch that a console event ended: the child's own code when it
// ended by itself (within its grace, or before the event), else STATUS_CONTROL_C_EXIT,
// with which a child that outlives its grace is terminated, and which a launch ended
// before its child started gets too. Never 0 by a race.
inline constexpr uint32_t kStatusControlCExit = 0xC000013Au;

// What the process may spend on an event before it ends: the child's grace, then the
// deletion's re-tries. Windows ends a process about five seconds after a close, log-off
// or shut-down event whatever its handler does, so there the grace is shorter and the
// deletion fits in what is left; Ctrl+C and Ctrl+Break wait for nobody, and keep the
// full five seconds.
struct event_budget {
  uint32_t child_grace_ms;
  int deletion_retries;  // each 100 ms apart
};
// False for events that are not for console processes (the handler leaves those alone).
bool budget_for_event(uint32_t event, event_budget* budget);

// Ctrl+C, Ctrl+Break, close and shut-down: settle_console_event, then the process ends
// with its code. Log-off: TRUE, nothing done (a service's process hears of every user's
// log-off; the application gets the event itself). Other events: FALSE, nothing done. A second event while
// the first is being handled, or one that meets an error exit in progress, waits for
// that one to end the process.
int on_console_control(uint32_t event);
// The handler's work, without ending the process: asks the main thread to stop, gives
// the child its grace (then terminates it with kStatusControlCExit), deletes the unpack
// directory once, and returns the code the launch ends with.
uint32_t settle_console_event(uint32_t event);
// The end of a normal run: deletes the unpack directory (20 re-tries, 100 ms apart).
void cleanup_run();

// Starts the child unless a console event has asked the run to stop (then parks):
// suspended, published to the handler, placed in the job that ends it with this process
// where that is possible, then resumed. Null, with the system's code in `start_error`,
// when the process cannot be created; "Error, couldn't launch child" when it was created
// but cannot be supervised (it is ended before it ran).
// `directory` and `no_console_window` as start_process_suspended takes them.
native_handle start_child(const wchar_t* image, wchar_t* command_line, uint32_t* start_error,
                          const wchar_t* directory = nullptr, bool no_console_window = false);
// After the wait: publishes the child's exit code to the handler, takes the handler's
// duplicate back and closes both handles.
void end_child(native_handle child, uint32_t exit_code);
