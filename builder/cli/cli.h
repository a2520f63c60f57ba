// The onefile-pack command line: pack, build, list, verify, extract.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace onefile {

// Runs one command; `args` are the arguments after the program name. Results go to
// `out`, messages to `err` ("onefile-pack: ..."). `show_progress`: whether `err` is a
// terminal that may show a progress line. Returns the exit code: 0, 1 for failures, 2
// for usage errors.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool show_progress);

}  // namespace onefile
