// Starting the child instance and waiting for it (parent role).
#pragma once

#include <cstddef>

#include "platform/platform.h"
#include "platform/wide_buffer.h"

// CreateProcessW takes at most 32767 characters of command line, its NUL included.
inline constexpr size_t kCommandLineCapacity = 32767;

// Releases the payload reader, exports VELTRA_ONEFILE_DIRECTORY and VELTRA_ORIGINAL_ARGV0
// (export_launch_variables) and the build's identity (kBuildVariable), and starts the
// launcher's own executable with the rebuilt command line.
native_handle launch_child(const wchar_t* argv0);
// VELTRA_ONEFILE_DIRECTORY (the directory of this executable) and VELTRA_ORIGINAL_ARGV0
// (`argv0`): what the application reads of how it was started.
void export_launch_variables(const wchar_t* argv0);
// Waits for the child and cleans up. Returns the child's exit code (all 32 bits), 1 when
// it cannot be read.
int wait_for_child(native_handle child);

// Parent role, before anything is written: the form of the launcher's own path by which
// the child will be started, and the child's command line. Windows starts no program by a
// path of MAX_PATH characters or more, whatever the manifest says; the short (8.3) form
// goes round that where the volume has short names. When no form is short enough, or the
// command line does not fit Windows' limit, the run ends here, with "Error, couldn't
// launch child" and the system's "file name too long", before anything is unpacked.
void prepare_child_image();

// The child's command line: `module_name` (quoted) as argv[0], then the text that follows
// the program name on `own_line`, unchanged. False when it does not fit.
bool build_child_command_line(wide_buffer<kCommandLineCapacity>& line, const wchar_t* module_name,
                              const wchar_t* own_line);
