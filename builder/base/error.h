// How the packer reports failure: every problem becomes one exception carrying the line
// the user reads after "onefile-pack: ". The command line turns `error` into exit code 1
// and `usage_error` into exit code 2.
#pragma once

#include <stdexcept>
#include <string>

namespace onefile {

class error : public std::runtime_error {
 public:
  explicit error(const std::string& message) : std::runtime_error(message) {}
};

class usage_error : public error {
 public:
  explicit usage_error(const std::string& message) : error(message) {}
};

// A usage error in the command line's own shape (an unknown option, a value left out, an
// argument too many or too few): the command's usage follows the message.
class command_line_error : public usage_error {
 public:
  explicit command_line_error(const std::string& message) : usage_error(message) {}
};

// "<what>: <strerror(errno_value)>"
[[noreturn]] void throw_system_error(const std::string& what, int errno_value);

}  // namespace onefile
