// What `list` shows of a block made in run mode: the settings its second entry holds.
#pragma once

#include <string>

#include "builder/inspect/block.h"

namespace onefile {

// For `list`: the run settings of a block made in run mode, as lines ("run program:
// ..."), or "" for a block of another kind.
std::string describe_run_settings(block_span block);

// Whether the block was made in run mode: its first two entries are the launcher's own
// module and settings (runner/run_settings.h), not the application's files.
bool is_run_mode_block(block_span block);

}  // namespace onefile
