// Cleanup after the run and on console events (parent role), and the hand-over between
// the main thread and the console control handler's thread.
//
// The two threads share the child process and the unpack directory. The rules:
//  - The main thread owns its child handle; the handler gets a duplicate of its own
//    through an atomic exchange, so no handle is closed twice or used after its close.
//    The child is started suspended and runs only once the duplicate exists: a child
//    that the handler could not see (and so might delete the directory under) never runs.
//  - Changes to what the cleanup looks at are made inside one small lock: the unpack
//    directory coming into being (together with the flags that say it is ours and being
//    written), and the child starting. A console event sets the stop request and then
//    passes through the same lock, so either the main thread sees the request first (and
//    creates nothing more: it parks) or the handler sees the whole change.
//  - The deletion runs once; whichever thread comes second waits for it to finish, so
//    that neither ends the process in the middle of it.
//  - A console event during the unpack run asks the main thread to stop writing: it
//    closes the file it has open at its next entry or 32 KiB chunk and parks, and the
//    handler deletes the directory with no file of ours held open. A failure the main
//    thread meets after a stop request (a file vanishing under it) parks it silently:
//    the handler is ending the process, and a plain Ctrl+C prints nothing.
//  - The launcher's error exits remove the unpack directory when this run created it
//    (it is private and nobody will use it), never one that was there before.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// SetConsoleCtrlHandler(on_console_control); "Error, failed to register signal handler."
void register_console_control();
// Ctrl+C, Ctrl+Break, close, log-off and shut-down run the cleanup; other events nothing.
// Always FALSE: the next handler (by default the system's, which ends the process) runs.
int on_console_control(uint32_t event);
// Ends a child still running (five seconds' grace, then terminated with exit code 0) and
// deletes the unpack directory, re-trying for about two seconds.
void cleanup_run();

// Brackets a change of what the cleanup looks at (the unpack directory coming into being
// with its flags). False, with nothing held, when a console event came first: the caller
// then creates nothing and parks.
bool begin_supervised_change();
void end_supervised_change();
// The main thread's end once a console event has taken over: it waits to be ended.
[[noreturn]] void park_main_thread();
// Starts the child unless a console event has asked the run to stop (then parks):
// suspended, published to the handler, placed in the job that ends it with this process
// where that is possible, then resumed. `proof_value` is set in the child's environment
// as kChildProofVariable for this start only. Null, with the system's code in
// `start_error`, when the process cannot be created; "Error, couldn't launch child" when
// it was created but cannot be supervised (it is ended before it ran).
native_handle start_child(const wchar_t* image, wchar_t* command_line, const wchar_t* proof_value,
                          uint32_t* start_error);
// After the wait: takes the handler's duplicate back and closes both handles.
void end_child(native_handle child);
// Checked by the unpack run before each entry and between writes: parks the main thread
// (after closing the file it has open) once a console event asked the run to stop.
void unpack_stop_point(native_handle open_file);
// Called by the error exits before they print: parks silently when a console event is
// ending the process anyway; otherwise closes the entry file the unpack run has open
// and removes the unpack directory if this run created it.
void settle_before_error_exit();
// How many times the unpack directory's deletion has run in this process (0 or 1).
int unpack_deletion_count();
