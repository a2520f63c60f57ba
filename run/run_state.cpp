/*
 * Defines the run state that the main thread shares with the console control handler; every flag
 * starts false and every handle null.
 */
#include "run/run_state.h"

wide_buffer<kPathCapacity> unpack_directory;
std::atomic<bool> unpack_started{false};
std::atomic<bool> unpack_root_owned{false};
std::atomic<bool> unpack_writing{false};
native_handle unpack_open_file = nullptr;
native_handle unpack_repair_lock = nullptr;
std::atomic<native_handle> unpack_sign{nullptr};
