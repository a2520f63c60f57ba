// onefile-pack list and info: a block's entries, and what a built executable will do.
#include <optional>
#include <string>
#include <vector>

#include "builder/base/error.h"
#include "builder/base/files.h"
#include "builder/cli/block_file.h"
#include "builder/cli/commands.h"
#include "builder/cli/usage.h"
#include "builder/inspect/audit.h"
#include "builder/inspect/inspect.h"
#include "builder/inspect/run_settings_view.h"

namespace onefile::cli {

// Lists a block's entries and then its run settings, and takes exactly one FILE. If reading stops
// partway, the entries read so far are printed before the error is rethrown. So `list` on a cut
// block still shows its first entries and exits 1.
int command_list(arguments& args, std::ostream& out) {
  bool helped;
  std::vector<std::string> files = positionals(args, kListHelp, 1, out, helped);
  if (helped) return 0;
  std::vector<listed_entry> entries;
  try {
    with_block(files[0], [&](block_span block) { list_block(block, entries); });
  } catch (const error&) {
    if (!entries.empty()) out << format_listing(entries);
    throw;
  }
  out << format_listing(entries);
  // The block is opened a second time for its settings, and only after the whole listing has been
  // read.
  with_block(files[0], [&](block_span block) { out << describe_run_settings(block); });
  return 0;
}

int command_info(arguments& args, std::ostream& out) {
  std::optional<std::string> file;
  bool json = false;
  while (args.next()) {
    if (shows_help(args, kInfoHelp, out)) return 0;
    if (args.is("--json")) {
      args.no_value();
      json = true;
      continue;
    }
    if (args.is_option() || file) args.unknown();
    file = args.current();
  }
  if (!file) throw command_line_error("expected FILE");
  // The file must exist before it is mapped.
  check_exists("", *file);
  mapped_file mapped(*file);
  audit_facts facts;
  try {
    read_audit(mapped.data(), mapped.size(), facts);
  } catch (const usage_error&) {
    throw;
  } catch (const error& e) {
    // As `list`: the entries read before the damage, then the error; JSON would be cut.
    if (!json && !facts.entries.empty()) out << format_listing(facts.entries);
    throw error(*file + ": " + e.what());
  }
  // Output is either JSON or text, never both; on failure nothing is printed in JSON form.
  out << (json ? format_audit_json(facts) : format_audit(facts, *file));
  return 0;
}

}  // namespace onefile::cli
