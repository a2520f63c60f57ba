// The steps that pack and build share: the command line's output and inputs checked before
// anything is read, what the walk of --dir has to say, and packing with progress shown.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "builder/base/files.h"
#include "builder/cli/cli.h"
#include "builder/cli/options.h"
#include "builder/pack/pack.h"

namespace onefile::cli {

// The output and the inputs named on the command line, checked before anything is read:
// the output must be a new or a regular, writable file, and neither an input nor inside
// --dir (the walk also stops where links lead into its folder).
output_target checked_output(const std::string& output, const pack_request& request,
                             const std::optional<std::string>& block);

// --exclude leaves out files of --dir only, and never the entry the application starts
// from: `what` names it ("the main module", "the --run program"), `name` its entry name.
void check_excludes(const pack_request& request, const std::string& what, const std::string& name);

// What the walk of the inputs found to say (its `notes`), then the --exclude patterns that
// matched nothing.
void print_notes(const std::vector<std::string>& notes, const pack_request& request, std::ostream& say);

// Packs into a new file at `path` (output_file: all of it or nothing), showing progress;
// returns the block's length.
uint64_t pack_to_file(const std::string& path, const std::vector<pack_input>& inputs, const pack_options& options,
                      std::ostream& err, progress_delay progress_after);

}  // namespace onefile::cli
