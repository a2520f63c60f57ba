/*
 * Tests the path helpers and file classes of files.h. base_name and dir_name must split paths as
 * the shell's basename and dirname do, and stem must drop only the last extension. output_file
 * must leave its target untouched until commit and leave no temporary behind. temp_dir must delete
 * its whole tree, and read_file and mapped_file must handle empty files and refuse folders.
 */
#include "builder/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builder/base/error.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

struct path_case {
  const char* path;
  const char* base;
  const char* dir;
};

// Trailing and doubled slashes are ignored, a bare name's folder is ".", and "/" is both its own
// base and its own folder.
TEST(Paths, SplitLikeTheShellDoes) {
  const path_case cases[] = {
      {"dir/app.dll", "app.dll", "dir"},
      {"app.dll", "app.dll", "."},
      {"/abs/x/y.exe", "y.exe", "/abs/x"},
      {"dir/sub/", "sub", "dir"},
      {"dir//x", "x", "dir"},
      {"/x", "x", "/"},
      {"/", "/", "/"},
      {"a b/c d.exe", "c d.exe", "a b"},
  };
  for (const path_case& c : cases) {
    EXPECT_EQ(base_name(c.path), c.base) << c.path;
    EXPECT_EQ(dir_name(c.path), c.dir) << c.path;
  }
}

TEST(Paths, StemDropsTheLastExtensionOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"y.exe", "y"}, {"a.b.exe", "a.b"}, {"tool", "tool"}, {".hidden", ".hidden"}, {"x.", "x"},
  };
  // A leading dot is not an extension, so ".hidden" is kept whole, while "x." loses its empty
  // extension.
  for (const auto& [name, expected] : cases) EXPECT_EQ(stem(name), expected) << name;
}

TEST(OutputFile, AppearsOnlyWhenCommitted) {
  temp_dir work;
  std::string path = work.file("out.bin");
  testing::make_file(path, testing::text_bytes("old"));
  {
    output_file out(path, false);
    out.write("new", 3);
    EXPECT_EQ(read_file(path), testing::text_bytes("old"));
  }  // dropped without commit: the old file stays, the temporary goes
  EXPECT_EQ(read_file(path), testing::text_bytes("old"));
  // Only out.bin remains in the folder, so the abandoned write left no temporary file.
  EXPECT_EQ(testing::tree(work.path()).size(), 1u);

  // A fixed umask makes the expected mode exact: 0777 without the 022 write bits is 0755. The
  // saved mask is restored so later tests see the usual one.
  mode_t saved = umask(022);
  {
    output_file out(path, true);
    out.write("new", 3);
    out.commit();
  }
  umask(saved);
  EXPECT_EQ(read_file(path), testing::text_bytes("new"));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST(TempDir, RemovesEverythingInIt) {
  std::string path;
  {
    temp_dir work;
    path = work.path();
    testing::make_file(work.file("a/b/c.txt"), testing::text_bytes("x"));
    ASSERT_EQ(symlink("/", work.file("a/root").c_str()), 0);  // removed, not followed
  }
  // The folder itself is gone too, not just its contents.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(MappedFile, ReadsEmptyAndRefusesFolders) {
  temp_dir work;
  testing::make_file(work.file("empty"), {});
  EXPECT_EQ(read_file(work.file("empty")).size(), 0u);
  // Mapping a folder must throw error.
  EXPECT_THROW(mapped_file(work.path()), error);
}

}  // namespace
}  // namespace onefile
