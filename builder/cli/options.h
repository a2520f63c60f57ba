// Reading a command's options: "--name VALUE" or "--name=VALUE", each at most once, and
// the options that more than one command takes.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "builder/base/error.h"
#include "builder/pack/exclude.h"
#include "builder/pack/pack.h"

namespace onefile::cli {

// Options of one command, "--name VALUE" or "--name=VALUE".
class arguments {
 public:
  arguments(const std::vector<std::string>& args) : args_(args) {}

  bool next() {
    if (++index_ >= args_.size()) return false;
    const std::string& arg = args_[index_];
    size_t equals = arg.find('=');
    inline_value_.reset();
    if (!options_done_ && arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name_ = arg.substr(0, equals);
      inline_value_ = arg.substr(equals + 1);
    } else {
      name_ = arg;
    }
    if (!options_done_ && arg == "--") {
      options_done_ = true;
      return next();
    }
    return true;
  }

  bool is_option() const { return !options_done_ && name_.size() > 1 && name_[0] == '-'; }
  bool is(const char* long_name, const char* short_name = nullptr) const {
    return is_option() && (name_ == long_name || (short_name != nullptr && name_ == short_name));
  }
  const std::string& current() const { return name_; }

  std::string value() {
    once();
    if (inline_value_) return *inline_value_;
    if (index_ + 1 >= args_.size()) throw command_line_error(name_ + " needs a value");
    return args_[++index_];
  }

  // The value of an option that takes a path: an option in its place is a slip (a value
  // left out), named as such. A file whose name starts with '-' is given as --opt=-name
  // or ./-name.
  std::string path_value(const char* what) {
    if (!inline_value_ && index_ + 1 < args_.size()) {
      const std::string& next = args_[index_ + 1];
      if (next.size() > 1 && next[0] == '-') {
        throw command_line_error(name_ + " needs " + what + ", not the option " + next);
      }
    }
    return value();
  }

  // A value of an option that may be given again and again (each adds one): the next
  // argument as it is, even when it starts with '-'.
  std::string repeated_value() {
    if (inline_value_) return *inline_value_;
    if (index_ + 1 >= args_.size()) throw command_line_error(name_ + " needs a value");
    return args_[++index_];
  }

  int number() {
    std::string option = name_;
    std::string text = value();
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
      throw command_line_error(option + " expects a number, not \"" + text + "\"");
    }
    return std::stoi(text);
  }

  void no_value() {
    if (inline_value_) throw command_line_error(name_ + " takes no value");
    once();
  }

  // Each option may be given once: a second one would silently win over the first.
  // Options that set the same thing (-o and --output, --checksum and --no-checksum) count
  // as one.
  void once() {
    std::string key = name_ == "-o"              ? "--output"
                      : name_ == "--no-checksum" ? "--checksum"
                      : name_ == "--console"     ? "--windowed"
                      : name_ == "--uac-admin"   ? "--execution-level"
                      : name_ == "--no-first-start-message" ? "--first-start-message"
                                                 : name_;
    for (const std::string& seen : seen_) {
      if (seen == key) throw command_line_error(name_ + " given twice (or with its opposite): give it once");
    }
    seen_.push_back(key);
  }

  [[noreturn]] void unknown() const {
    if (is_option()) throw command_line_error("unknown option " + name_);
    throw command_line_error("unexpected argument \"" + name_ + "\"");
  }

 private:
  const std::vector<std::string>& args_;
  size_t index_ = 0;  // args_[0] is the command
  std::string name_;
  std::optional<std::string> inline_value_;
  bool options_done_ = false;
  std::vector<std::string> seen_;
};

struct pack_request {
  std::optional<std::string> main;
  std::optional<std::string> dir;
  pack_options options;
  exclude_list excludes;
  bool has_pack_options = false;
};

// Takes the current argument when it is a pack option.
bool take_pack_option(arguments& args, pack_request& request);

// A path the command gives as an input (`given_as` is its option, or empty for a FILE):
// one that does not exist is a slip in the command, a usage error (exit code 2), and is
// told before anything is read or written. Any other trouble with it is left to what
// reads it.
void check_exists(const std::string& given_as, const std::string& path);

// --quiet, of pack and build: what they would say on success goes nowhere.
bool take_quiet(arguments& args, bool& quiet);

// -h or --help: when the current argument asks for the command's help, writes `help` to
// `out` and returns true.
bool shows_help(arguments& args, const char* help, std::ostream& out);

// The single FILE (and DIR for extract) of the reading commands; `helped` when the help
// was asked for (and written to `out`) instead.
std::vector<std::string> positionals(arguments& args, const char* help, size_t count, std::ostream& out,
                                     bool& helped);

}  // namespace onefile::cli
