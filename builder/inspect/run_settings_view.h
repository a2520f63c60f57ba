// What `list` shows of a block made in run mode: the settings its second entry holds.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builder/inspect/block.h"

namespace onefile {

// The settings of a block made in run mode, read whole: `damaged` when they are not what
// this onefile-pack writes (runner/run_settings.h), else the key and value pairs in order.
struct run_settings_facts {
  bool damaged = false;
  std::vector<std::pair<std::u16string, std::u16string>> pairs;
};

// nullopt for a block of another kind. Decodes the block up to the settings' end only:
// the block's later damage is for the reader of its entries to report.
std::optional<run_settings_facts> read_run_settings(block_span block);

// For `list`: the run settings of a block made in run mode, as lines ("run program:
// ..."), or "" for a block of another kind.
std::string describe_run_settings(block_span block);

// Whether the block was made in run mode: its first two entries are the launcher's own
// module and settings (runner/run_settings.h), not the application's files.
bool is_run_mode_block(block_span block);

}  // namespace onefile
