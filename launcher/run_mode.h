// Run mode (`onefile-pack build --run PROGRAM`): the payload carries an existing program,
// with run mode's module and its settings as the first two entries. The parent starts the
// program itself, as the module would from a child: one process less on every start, and
// its messages shown after the cleanup like the launcher's own.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Whether the payload's first entry (`main_module_name`, the name as packed) is run mode's
// module: then its settings are the second entry.
bool is_run_mode(const wchar_t* main_module_name);
// Whether a payload entry's name is that of run mode's settings.
bool is_run_settings(const wchar_t* entry_name);

// Before anything is unpacked: whether the program's command line, as launch_program
// builds it in `unpack_dir`, fits what Windows takes, from the settings' bytes as the
// payload holds them. Ends the run with run mode's messages when it does not (or when the
// settings do not parse), so that no folder is made for a start that cannot happen.
void check_program_start(const unsigned char* settings_bytes, uint64_t size, const wchar_t* unpack_dir);

// Reads the settings from the unpack directory and starts the program they name: the
// stored arguments, then the text the user typed after the program name; the settings'
// variables, PATH and working directory; the launcher's two documented variables and none
// of the run's identity. Supervised like the child (started suspended, published to the
// console handler, in the jobs). A failure ends the run with run mode's messages:
// "Error, couldn't read run settings.", "Error, couldn't start program '<name>'. (...)"
// or the PATH refusal. `argv0` is the name the user typed.
native_handle launch_program(const wchar_t* unpack_dir, const wchar_t* argv0);
