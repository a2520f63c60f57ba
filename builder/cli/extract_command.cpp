// onefile-pack extract: a block's entries written into a folder.
#include <dirent.h>

#include <string>
#include <vector>

#include "builder/base/error.h"
#include "builder/cli/block_file.h"
#include "builder/cli/commands.h"
#include "builder/cli/usage.h"
#include "builder/inspect/extract.h"
#include "builder/inspect/run_settings_view.h"
#include "runner/run_settings.h"

namespace onefile::cli {
namespace {

// Whether `path` is a folder with anything in it (a file there would be replaced, the
// rest mixed with the payload's entries).
bool folder_holds_entries(const std::string& path) {
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  closedir(folder);
  return found;
}

}  // namespace

int command_extract(arguments& args, std::ostream& out) {
  std::vector<std::string> files;
  bool force = false, all = false;
  while (args.next()) {
    if (shows_help(args, kExtractHelp, out)) return 0;
    if (args.is("--force") || args.is("--all")) {
      (args.is("--force") ? force : all) = true;
      args.no_value();
      continue;
    }
    if (args.is_option() || files.size() == 2) args.unknown();
    files.push_back(args.current());
  }
  if (files.size() < 2) throw command_line_error("expected FILE DIR");
  if (!force && folder_holds_entries(files[1])) {
    throw error(files[1] + " holds files already: extract into a new or empty folder, or give --force to add the "
                "entries there (replacing files of the same names)");
  }
  with_block(files[0], [&](block_span block) {
    // Run mode's own module and settings are the launcher's, not the application's: left
    // out, the folder is what `build --run` packs again.
    bool run_mode = !all && is_run_mode_block(block);
    extract_result result = extract_block(block, files[1], run_mode ? 2 : 0);
    out << "extracted " << count(result.entries, "entry", "entries") << " ("
        << count(result.bytes, "byte", "bytes") << ") into " << files[1];
    if (run_mode) {
      out << "; run mode's own " << kRunModuleName << " and " << kRunSettingsName
          << " left out ('list' shows the settings, --all writes them)";
    }
    out << "\n";
  });
  return 0;
}

}  // namespace onefile::cli
