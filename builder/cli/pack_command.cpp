// onefile-pack pack: a payload block alone.
#include <optional>
#include <string>
#include <vector>

#include "builder/base/error.h"
#include "builder/base/files.h"
#include "builder/cli/commands.h"
#include "builder/cli/pack_steps.h"
#include "builder/cli/usage.h"
#include "builder/pack/pack.h"

namespace onefile::cli {

// Every argument is read first. The request, the output and the inputs are then checked in order,
// so a usage error ends the command before collect_inputs reads anything.
int command_pack(arguments& args, std::ostream& out, std::ostream& err, progress_delay progress_after) {
  pack_request request;
  std::optional<std::string> output;
  bool quiet = false;
  while (args.next()) {
    if (shows_help(args, kPackHelp, out)) return 0;
    // Pack and quiet options are tried first. Anything else must be -o or --output, or unknown()
    // throws.
    if (take_pack_option(args, request) || take_quiet(args, quiet)) continue;
    if (!args.is("--output", "-o")) args.unknown();
    output = args.path_value("a file");
  }
  // With --quiet, notes and warnings go to silenced(), progress_after is passed as nullopt, and
  // the summary line is silenced too.
  std::ostream& say = quiet ? silenced() : err;
  if (!request.main) throw command_line_error("pack needs --main FILE");
  if (!output) throw command_line_error("pack needs -o BLOCK");
  check_pack_options(request.options);
  // An --exclude that would match the main module's file name is refused here, before any input is
  // read.
  check_excludes(request, "the main module", base_name(*request.main));
  check_exists("--main", *request.main);
  if (request.dir) check_exists("--dir", *request.dir);
  output_target target = checked_output(*output, request, std::nullopt);
  std::vector<std::string> notes;
  std::vector<pack_input> inputs = collect_inputs(*request.main, request.dir, &target, &notes, &request.excludes);
  print_notes(notes, request, say);
  uint64_t length = pack_to_file(*output, inputs, request.options, err, quiet ? std::nullopt : progress_after);
  (quiet ? silenced() : out) << "packed " << count(inputs.size(), "entry", "entries") << " into " << *output << " ("
      << count(length, "byte", "bytes") << ")\n";
  return 0;
}

}  // namespace onefile::cli
