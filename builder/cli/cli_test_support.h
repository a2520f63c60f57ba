// What the tests of the command line share: the fixtures they use, and what they expect of
// every message.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "builder/testing/test_support.h"

namespace onefile {

using testing::cli_result;
using testing::make_file;
using testing::pattern;
using testing::run;
using testing::text_bytes;

using file_tree = std::vector<std::pair<std::string, bytes>>;

// Messages are one line, starting with the program's name; a usage error's is followed
// by the command's usage, which ends by saying where more is.
inline void expect_one_message(const cli_result& result) {
  EXPECT_EQ(result.err.rfind("onefile-pack: ", 0), 0u) << result.err;
  std::string message = result.err;
  size_t usage = message.find("\nUsage: onefile-pack");
  if (result.code == 2 && usage != std::string::npos) {
    EXPECT_NE(message.find("--help says more)\n", usage), std::string::npos) << result.err;
    message.erase(usage + 1);
  }
  EXPECT_EQ(message.find('\n'), message.size() - 1) << result.err;
}

// Each case, {arguments, a piece of the message}, is refused as a usage error (exit code
// 2) with one message that holds the piece.
template <typename Cases>
void expect_usage_errors(const Cases& cases) {
  for (const auto& [args, message] : cases) {
    cli_result result = run(args);
    EXPECT_EQ(result.code, 2) << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    expect_one_message(result);
  }
}

}  // namespace onefile
