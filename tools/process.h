// Running the MinGW tools. Arguments go to the program as a vector, never through a
// shell, so paths and texts with spaces, quotes or '$' need no quoting.
#pragma once

#include <string>
#include <vector>

namespace onefile {

// Runs argv[0] (searched in PATH) with the given arguments and waits for it. The child's
// standard output and error are collected in `log_path`; when the program cannot be
// started or exits with anything but 0, throws an error that names it and carries its
// output. Otherwise returns what it printed (warnings, usually nothing).
std::string run_program(const std::vector<std::string>& argv, const std::string& log_path);

// The value of the environment variable `name`, or `fallback` when it is unset or empty.
std::string env_or(const char* name, const std::string& fallback);

}  // namespace onefile
