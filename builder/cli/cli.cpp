#include "builder/cli/cli.h"

#include <new>
#include <string>
#include <vector>

#include "builder/base/error.h"
#include "builder/base/interrupt.h"
#include "builder/cli/commands.h"
#include "builder/cli/options.h"
#include "builder/cli/usage.h"

namespace onefile {

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            progress_delay progress_after) {
  // Declared outside the try so that each catch block can still see the command; an empty list
  // gives "" and is refused as no command given.
  std::string command = args.empty() ? "" : args[0];
  try {
    if (command.empty()) throw command_line_error("no command given (try 'onefile-pack --help')");
    cli::arguments rest(args);
    // Help is answered on out with exit code 0, not as an error.
    if (command == "--help" || command == "-h" || command == "help") {
      out << cli::kUsage;
      return 0;
    }
    if (command == "--version") return cli::command_version(rest, out);
    if (command == "pack") return cli::command_pack(rest, out, err, progress_after);
    if (command == "build") return cli::command_build(rest, out, err, progress_after);
    if (command == "list") return cli::command_list(rest, out);
    if (command == "verify") return cli::command_verify(rest, out);
    if (command == "info") return cli::command_info(rest, out);
    if (command == "extract") return cli::command_extract(rest, out);
    throw command_line_error("unknown command \"" + command + "\" (try 'onefile-pack --help')");
  } catch (const interrupted& e) {
    err << "onefile-pack: " << e.what() << "\n";
    return 130;
  } catch (const command_line_error& e) {
    // Only this kind of error adds the usage line of the command that was given.
    err << "onefile-pack: " << e.what() << "\n" << cli::usage_line(command) << "\n";
    return 2;
  } catch (const usage_error& e) {
    err << "onefile-pack: " << e.what() << "\n";
    return 2;
  } catch (const error& e) {
    err << "onefile-pack: " << e.what() << "\n";
    return 1;
  } catch (const std::bad_alloc&) {
    err << "onefile-pack: out of memory\n";
    return 1;
  }
}

}  // namespace onefile
