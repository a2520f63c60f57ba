// The payload block of a file named on the command line: a block alone, or the one inside
// an executable built by onefile-pack.
#pragma once

#include <string>

#include "builder/base/error.h"
#include "builder/base/files.h"
#include "builder/cli/options.h"
#include "builder/inspect/block.h"

namespace onefile::cli {

// Runs `body` on the block in `path`, putting the file's name before any error about it.
template <typename Body>
void with_block(const std::string& path, Body body) {
  check_exists("", path);
  mapped_file file(path);
  try {
    body(locate_block(file.data(), file.size()));
  } catch (const usage_error&) {
    throw;
  } catch (const error& e) {
    throw error(path + ": " + e.what());
  }
}

}  // namespace onefile::cli
