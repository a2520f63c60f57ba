// The help of onefile-pack and of each of its commands, and the usage that follows a
// command-line error.
#pragma once

#include <string>

namespace onefile::cli {

extern const char kUsage[];
extern const char kPackHelp[];
extern const char kBuildHelp[];
extern const char kListHelp[];
extern const char kInfoHelp[];
extern const char kVerifyHelp[];
extern const char kExtractHelp[];

// The first line of a command's help ("Usage: ..."), and where the rest is, for the line
// that follows a usage error.
std::string usage_line(const std::string& command);

}  // namespace onefile::cli
