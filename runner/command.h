// What the built-in main module hands the program: its command line, the values of its
// variables, PATH, and what it does with a console event. No system calls here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wide_buffer.h"
#include "runner/settings.h"

// CreateProcessW takes at most 32767 characters of command line, its NUL included.
inline constexpr size_t kProgramCommandLineCapacity = 32767;

// CreateProcessW starts no program by a path of MAX_PATH (260) characters or more, and sets
// no working directory longer than MAX_PATH - 2 (it adds a backslash and a NUL).
inline constexpr size_t kLongestProgramPath = 259;
inline constexpr size_t kLongestWorkingDirectory = 258;

// GetShortPathNameW's contract: the length written, without the NUL; the size needed, with
// it, when `capacity` is too small; 0 when the path has none (it does not exist, say).
using short_path_function = uint32_t (*)(const wchar_t* path, wchar_t* buffer, uint32_t capacity);

// The form of `path` to start by: the path itself when it has at most `longest`
// characters, else its short form when that has. False, with `out` empty, when neither
// does (or `out` cannot hold it).
bool startable_form(wide_span& out, const wchar_t* path, size_t longest, short_path_function short_form);

// Appends `value` with every {UNPACK_DIR} replaced by `unpack_dir`; nothing else changes.
// False when it does not fit (the span is then left cut back to where it was).
bool append_expanded(wide_span& out, const wchar_t* value, const wchar_t* unpack_dir);

// A variable of the settings, NAME=VALUE (the parser made sure of a name before the first
// '=', where Windows ends it): the name into `name`, the value with {UNPACK_DIR} expanded
// into `value`. False when either does not fit.
bool split_variable(const wchar_t* entry, const wchar_t* unpack_dir, wide_span& name, wide_span& value);

// The program's command line: its path (argv[0]), the stored arguments with {UNPACK_DIR}
// expanded, each quoted so that the program's C runtime reads it back unchanged, then the
// user's arguments exactly as they were typed (`user_arguments`, the text after the
// program name on the launcher's command line), for the program's runtime to split as a
// direct start would have it split. False when it does not fit in `line`.
bool build_program_command_line(wide_span& line, const wchar_t* program_path, const run_settings& settings,
                                const wchar_t* unpack_dir, const wchar_t* user_arguments);

// The new PATH: each `path` folder of the settings (relative to `unpack_dir`), in the order
// given, then `old_path` when it is not empty. ';' separates PATH's entries, and the
// loader's search (LoadLibrary, SearchPath, CreateProcess) takes no quotes, so a folder
// whose path holds one (a user's TEMP may) goes in by its short form, which the system
// makes without. False when the result does not fit, or when such a folder has no short
// form without ';': `refused` then holds that folder's path.
bool build_path(wide_span& out, const run_settings& settings, const wchar_t* unpack_dir, const wchar_t* old_path,
                short_path_function short_form, wide_span& refused);

// What the module does with a console event while it runs the program. The program gets
// every event itself (it shares the console); the launcher's parent gives it its grace
// and ends the child when that runs out.
enum class event_action {
  pass_on,           // not a console event the module knows: the next handler's
  ignore,            // Ctrl+C, Ctrl+Break, log-off: handled, the child keeps waiting for the
                     // program (a log-off reaches a service's processes at any user's)
  wait_for_program,  // close, shut-down: Windows ends the process once the handler
                     // returns, so the handler returns only when the program has ended
};
event_action action_for_console_event(uint32_t event);
