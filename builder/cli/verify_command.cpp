// onefile-pack verify: the whole block decoded and checked as the launcher reads it.
#include <string>
#include <vector>

#include "builder/cli/block_file.h"
#include "builder/cli/commands.h"
#include "builder/cli/usage.h"
#include "builder/inspect/inspect.h"

namespace onefile::cli {

int command_verify(arguments& args, std::ostream& out) {
  bool helped;
  std::vector<std::string> files = positionals(args, kVerifyHelp, 1, out, helped);
  if (helped) return 0;
  with_block(files[0], [&](block_span block) { out << format_verified(verify_block(block), block.size); });
  return 0;
}

}  // namespace onefile::cli
