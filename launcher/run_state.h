// Run state that the console control handler (another thread) reads as well as the main
// thread. Everything else of the run is private to the file that owns it.
#pragma once

#include <atomic>

#include "platform/wide_buffer.h"

inline constexpr size_t kPathCapacity = 4096;

// Absolute path of this run's unpack directory; written once, before the console
// control handler is registered, and only read afterwards.
extern wide_buffer<kPathCapacity> unpack_directory;
// Set once the unpack directory is this run's own (cleanup may then delete it).
extern std::atomic<bool> unpack_started;
// True while the main thread walks the payload entries and writes files.
extern std::atomic<bool> unpack_writing;
