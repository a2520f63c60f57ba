// Starting the child instance and waiting for it (parent role).
#pragma once

#include <cstddef>

#include "platform/platform.h"
#include "platform/wide_buffer.h"

inline constexpr size_t kCommandLineCapacity = 32768;

// Releases the payload reader, exports VELTRA_ONEFILE_DIRECTORY and VELTRA_ORIGINAL_ARGV0
// and starts the launcher's own executable with the rebuilt command line.
native_handle launch_child(const wchar_t* argv0);
// Waits for the child and cleans up. Returns the child's exit code (all 32 bits), 1 when
// it cannot be read.
int wait_for_child(native_handle child);

// Parent role, before anything is written: the form of the launcher's own path by which
// the child will be started. Windows starts no program by a path of MAX_PATH characters
// or more, whatever the manifest says; the short (8.3) form goes round that where the
// volume has short names. When no form is short enough the run ends here, with
// "Error, couldn't launch child" and the system's "file name too long", before anything
// is unpacked.
void prepare_child_image();

// Appends one argument so that CommandLineToArgvW and the C runtime read it back exactly.
// An empty argument becomes "" (it would otherwise vanish from the child's arguments).
void quote_argument(wide_buffer<kCommandLineCapacity>& line, const wchar_t* argument);
