// The onefile-pack command line: pack, build, list, verify, extract.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace onefile {

// When a pack shows its progress on `err`, a line redrawn in place: once it has taken this
// long; never when none (`err` is a file or a pipe, where no progress is written).
using progress_delay = std::optional<std::chrono::milliseconds>;
inline constexpr std::chrono::milliseconds kProgressDelay{1000};

// Runs one command; `args` are the arguments after the program name. Results go to
// `out`, messages to `err` ("onefile-pack: "...). Returns the exit code: 0, 1 for
// failures, 2 for usage errors.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            progress_delay progress_after);

}  // namespace onefile
