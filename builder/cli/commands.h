// Each command of onefile-pack, run on its arguments (read with `arguments`, after the
// command's name); each returns its exit code or throws what run_cli reports.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "builder/cli/cli.h"
#include "builder/cli/options.h"

namespace onefile::cli {

int command_pack(arguments& args, std::ostream& out, std::ostream& err, progress_delay progress_after);
int command_build(arguments& args, std::ostream& out, std::ostream& err, progress_delay progress_after);
int command_list(arguments& args, std::ostream& out);
int command_info(arguments& args, std::ostream& out);
int command_verify(arguments& args, std::ostream& out);
int command_extract(arguments& args, std::ostream& out);
int command_version(arguments& args, std::ostream& out);

// Where --quiet sends what a command would say.
inline std::ostream& silenced() {
  static std::ostream nowhere(nullptr);  // no buffer: every write is dropped
  return nowhere;
}

// "1 entry", "2 entries".
inline std::string count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace onefile::cli
