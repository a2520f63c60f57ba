#include <gtest/gtest.h>
#include <sys/stat.h>

#include "builder/cli/cli_test_support.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

// A folder that holds files already is not extracted into unless asked: the entries would
// mix with what is there, and a later build --dir of it would pack both.
TEST(Cli, ExtractIntoAFolderThatHoldsFilesOnlyWithForce) {
  temp_dir work;
  make_file(work.file("main.dll"), pattern(1000, 1));
  ASSERT_EQ(run({"pack", "--main", work.file("main.dll"), "-o", work.file("app.blk")}).code, 0);
  make_file(work.file("out/mine.txt"), text_bytes("mine"));
  cli_result refused = run({"extract", work.file("app.blk"), work.file("out")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("holds files already"), std::string::npos) << refused.err;
  expect_one_message(refused);
  EXPECT_EQ(testing::tree(work.file("out")), (file_tree{{"mine.txt", text_bytes("mine")}}));

  cli_result forced = run({"extract", "--force", work.file("app.blk"), work.file("out")});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(testing::tree(work.file("out")),
            (file_tree{{"main.dll", pattern(1000, 1)}, {"mine.txt", text_bytes("mine")}}));
  // An empty folder, or a new one, needs nothing.
  ASSERT_EQ(mkdir(work.file("empty").c_str(), 0755), 0);
  EXPECT_EQ(run({"extract", work.file("app.blk"), work.file("empty")}).code, 0);
}


}  // namespace
}  // namespace onefile
