/*
 * Reads options from an arguments cursor that the caller advances. take_pack_option reads what
 * pack and build share, and the other functions read help, --quiet and the positionals of the
 * reading commands. Each reader looks at the current argument and takes it, with its value, only
 * when it matches. Otherwise it returns false, so the caller can try the next reader or call
 * unknown().
 */
#include "builder/cli/options.h"

#include <sys/stat.h>

#include <cerrno>

#include "builder/base/utf.h"

namespace onefile::cli {

// Every option except --main and --dir sets has_pack_options.
bool take_pack_option(arguments& args, pack_request& request) {
  if (args.is("--main")) {
    request.main = args.path_value("a file");
  } else if (args.is("--dir")) {
    request.dir = args.path_value("a folder");
  } else if (args.is("--level")) {
    request.options.level = args.number();
    request.has_pack_options = true;
  } else if (args.is("--window-log")) {
    request.options.window_log = args.number();
    request.has_pack_options = true;
  } else if (args.is("--checksum")) {
    args.no_value();
    request.options.checksum = true;
    request.has_pack_options = true;
  } else if (args.is("--no-checksum")) {
    args.no_value();
    request.options.checksum = false;
    request.has_pack_options = true;
  } else if (args.is("--frames")) {
    std::string form = args.value();
    // Text that is not all digits, or is 12 or more characters long, counts as 0, which the check
    // below refuses unless it is split or one.
    unsigned long long bytes = form.find_first_not_of("0123456789") == std::string::npos && form.size() < 12
                                   ? std::stoull(form) : 0;
    if (form != "split" && form != "one" && bytes < 4096) {
      throw usage_error("--frames takes split, one or a count of 4096 bytes or more, not " + form);
    }
    // one is stored as frame_size 0, and split as kDefaultFrameSize.
    request.options.frame_size = form == "one" ? 0 : form == "split" ? kDefaultFrameSize : bytes;
    request.has_pack_options = true;
  } else if (args.is("--exclude")) {
    request.excludes.add(args.repeated_value());
    request.has_pack_options = true;
  } else {
    return false;
  }
  return true;
}

void check_exists(const std::string& given_as, const std::string& path) {
  struct stat info;
  // errno is read only when stat failed. A failure other than ENOENT or ENOTDIR, such as EACCES,
  // is left for the reader to report.
  if (stat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) return;
  // A link that leads nowhere does exist; what reads it says so.
  if (lstat(path.c_str(), &info) == 0) return;
  throw usage_error((given_as.empty() ? "" : given_as + " ") + printable(path) + " does not exist");
}

bool take_quiet(arguments& args, bool& quiet) {
  if (!args.is("--quiet")) return false;
  args.no_value();
  quiet = true;
  return true;
}

bool shows_help(arguments& args, const char* help, std::ostream& out) {
  if (!args.is("--help", "-h")) return false;
  args.no_value();
  out << help;
  return true;
}

std::vector<std::string> positionals(arguments& args, const char* help, size_t count, std::ostream& out,
                                     bool& helped) {
  std::vector<std::string> found;
  helped = false;
  while (args.next()) {
    if (shows_help(args, help, out)) {
      helped = true;
      return found;
    }
    // Help is tested first, so -h still works after too many arguments.
    if (args.is_option() || found.size() == count) args.unknown();
    found.push_back(args.current());
  }
  // A count of 1 names FILE, and any other count names FILE DIR.
  if (found.size() < count) throw command_line_error(count == 1 ? "expected FILE" : "expected FILE DIR");
  return found;
}

}  // namespace onefile::cli
