// Cleanup after the run and on console events (parent role), and the hand-over between
// the main thread and the console control handler's thread.
//
// The two threads share the child process and the unpack directory. The rules:
//  - The main thread owns its child handle; the handler gets a duplicate of its own
//    through an atomic exchange, so no handle is closed twice or used after its close.
//  - Starting the child and a console event are ordered by one small lock: either the
//    handler sees the child (and gives it five seconds, then terminates it), or the main
//    thread sees the stop request and never starts it.
//  - The deletion runs once; whichever thread comes second waits for it to finish, so
//    that neither ends the process in the middle of it.
//  - A console event during the unpack run asks the main thread to stop writing: it
//    closes the file it has open at its next 32 KiB chunk and parks, and the handler
//    deletes the directory with no file of ours held open.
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

// Starts the child unless a console event has asked the run to stop (then parks);
// "Error, couldn't launch child" when it cannot be started.
native_handle start_child(const wchar_t* image, wchar_t* command_line);
// After the wait: takes the handler's duplicate back and closes both handles.
void end_child(native_handle child);
// Checked by the unpack run between writes: parks the main thread (after closing the
// file it has open) once a console event asked the run to stop.
void unpack_stop_point(native_handle open_file);
