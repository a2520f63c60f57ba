// Run mode of `onefile-pack build`: a launcher that starts an existing program of the
// payload through the built-in main module (runner/), with the run settings the module
// reads (runner/run_settings.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "builder/base/files.h"
#include "builder/pe/program_kind.h"

namespace onefile {

// A program's subsystem, as its PE headers say: what a launcher for it should be by
// default (a windowed program gets a windowed launcher).
enum class program_subsystem { console, windows };

// What the program at `path` is: its subsystem and its kind. A 64-bit Windows starts
// x86-64 programs, x86 ones (through WoW64) and .NET ones (any CPU, x86 or x64) alike, so
// the launcher starts each as Windows does. Throws a usage error naming the program and
// saying what it is instead: not a PE file, damaged headers (a 32-bit machine with a
// 64-bit optional header, a .NET header outside the file), a machine x86-64 Windows
// cannot run (ARM64...), a DLL, a subsystem other than console or windows.
struct run_program {
  program_subsystem subsystem;
  pe::program_kind kind;
};
run_program check_run_program(const std::string& path);

struct run_request {
  std::string program;            // as given: relative to --dir, '/' or '\'
  std::vector<std::string> args;  // stored arguments, verbatim
  std::vector<std::string> env;   // NAME=VALUE, verbatim
  std::vector<std::string> path;  // folders of --dir to put in front of PATH
  std::string workdir = "inherit";
};

// Checks what needs no file: the program's name (relative, inside DIR), --env entries
// (a NAME=VALUE with a name Windows takes), --prepend-path folders, --workdir. Returns
// the program's entry name ('\' separators). Throws a usage error with the reason.
std::u16string check_run_request(const run_request& request);

// The payload's first two entries of run mode: the built-in module and the settings,
// written into `work` (a private folder); the settings for a program of `subsystem`.
// Returns the module's path and the settings' path.
struct run_files {
  std::string module;
  std::string settings;
};
run_files write_run_files(const run_request& request, const std::u16string& program_name,
                          program_subsystem subsystem, const std::string& work);

}  // namespace onefile
