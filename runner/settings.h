// Reading the run settings (runner/run_settings.h describes them) from the bytes of the
// settings entry.
#pragma once

#include <cstddef>

struct run_settings {
  const wchar_t* program = nullptr;
  const wchar_t* workdir = nullptr;
  const wchar_t* subsystem = nullptr;
  // Each list points into the parsed text; `count` entries.
  const wchar_t** args = nullptr;
  size_t arg_count = 0;
  const wchar_t** env = nullptr;
  size_t env_count = 0;
  const wchar_t** path = nullptr;
  size_t path_count = 0;
};

// Parses `units` UTF-16 units at `text` (kept alive by the caller: the result points into
// it). False when they are not settings this module understands: no magic, a key it does
// not know, a value without its NUL, a missing or repeated program/workdir/subsystem, an
// empty program, an unknown workdir or subsystem, a variable without a name before its
// '=', the program not first, anything after the end; `settings` then holds nothing. Every
// string of a result ends inside the text. The lists are allocated with malloc; the module
// keeps them as long as the process lives, others give them back with
// release_run_settings.
bool parse_run_settings(const wchar_t* text, size_t units, run_settings* settings);
void release_run_settings(run_settings* settings);

// Whether `wide` is exactly the ASCII text `ascii`.
bool wide_is(const wchar_t* wide, const char* ascii);
