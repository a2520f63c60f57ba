// Run state that the console control handler (another thread) reads as well as the main
// thread. Everything else of the run is private to the file that owns it.
#pragma once

#include <atomic>

#include "platform/platform.h"
#include "platform/wide_buffer.h"

inline constexpr size_t kPathCapacity = 4096;

// Absolute path of this run's unpack directory; written once, before the console
// control handler is registered, and only read afterwards.
extern wide_buffer<kPathCapacity> unpack_directory;
// Set once the unpack directory is this run's own (cleanup may then delete it). Set in
// the child role too, where nothing acts on it.
extern std::atomic<bool> unpack_started;
// Parent role: set together with unpack_started once this run has created the unpack
// directory itself; the error exits then remove it.
extern std::atomic<bool> unpack_root_owned;
// Parent role: this run's sign of life on its unpack directory (see roles/sweep.h),
// closed just before the directory is deleted.
extern std::atomic<native_handle> unpack_sign;
// The entry file the unpack run has open, or null. Main thread only (its error exits
// close it before removing the directory).
extern native_handle unpack_open_file;
// The cache's repair lock while this run holds it, or null. Main thread only: its error
// exits close it first, so that no other start waits on it while a message box is up.
extern native_handle unpack_repair_lock;
// True while the main thread walks the payload entries and writes files.
extern std::atomic<bool> unpack_writing;
