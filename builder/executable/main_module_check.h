// The check `build` makes of the main module before it packs anything: what the launcher
// will load and call must be an x86-64 DLL that exports run_code, or no user would ever
// get past "Error, load DLL." or "Error, DLL entry point not found.".
#pragma once

#include <cstddef>
#include <string>

namespace onefile {

// Throws a usage error naming `path` and saying what it is instead: not a PE file, not
// x86-64, not a DLL (a program, which goes in with --run), or no exported run_code.
void check_main_module(const std::string& path);

// The same check of a module's bytes; the message names `path`.
void check_main_module_image(const unsigned char* data, size_t size, const std::string& path);

}  // namespace onefile
