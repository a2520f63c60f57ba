#include "launcher/directories.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32.h"

namespace {

// Each test works in a folder of its own, new on every run (the process id and a count
// in its name) and removed afterwards: directories left by an earlier run would let
// "created" pass without anything being created.
class EnsureDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    static unsigned count = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root_ = std::wstring(temp) + L"unit_dirs_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
            std::to_wstring(GetTickCount64()) + L"_" + std::to_wstring(++count);
    ASSERT_FALSE(is_directory(root_.c_str()));
  }
  void TearDown() override {
    remove_tree(root_.c_str());
    EXPECT_FALSE(is_directory(root_.c_str()));
  }
  std::wstring path(const wchar_t* below) const { return root_ + L"\\" + below; }
  bool exists(const wchar_t* below) const { return is_directory(path(below).c_str()); }

  std::wstring root_;
};

TEST_F(EnsureDirectories, CreatesEveryMissingLevel) {
  std::wstring file = path(L"a\\b\\c\\d.dat");
  EXPECT_TRUE(ensure_parent_directories(file.c_str()));
  EXPECT_TRUE(exists(L"a\\b\\c"));
  EXPECT_FALSE(exists(L"a\\b\\c\\d.dat")) << "the last component is the file's, not a directory";
}

TEST_F(EnsureDirectories, KnownLevelsAreAnsweredFromTheListNotTheDisk) {
  // Levels made once are remembered: removed behind the list's back, they are still
  // answered as existing and not made again (each entry of a known directory costs no
  // system call).
  EXPECT_TRUE(ensure_parent_directories(path(L"a\\b\\one.dat").c_str()));
  ASSERT_TRUE(RemoveDirectoryW(path(L"a\\b").c_str()));
  EXPECT_TRUE(ensure_parent_directories(path(L"a\\b\\two.dat").c_str()));
  EXPECT_TRUE(ensure_directory(path(L"a\\b").c_str()));
  EXPECT_FALSE(exists(L"a\\b"));

  // A remembered directory that never existed: the climbs stop at it.
  remember_directory(path(L"ghost").c_str());
  EXPECT_TRUE(ensure_parent_directories(path(L"ghost\\f.dat").c_str()));
  EXPECT_FALSE(ensure_parent_directories(path(L"ghost\\sub\\f.dat").c_str()))
      << "the level below a known one is created directly, without climbing further";
  EXPECT_FALSE(exists(L"ghost"));
}

TEST_F(EnsureDirectories, NoParentPartAndBareDrives) {
  EXPECT_TRUE(ensure_parent_directories(L"file.txt"));
  EXPECT_TRUE(ensure_parent_directories(L"\\file.txt"));  // a '\' in the first position does not count
  EXPECT_TRUE(ensure_directory(L"Q:"));                    // a bare drive is taken as existing
}

TEST_F(EnsureDirectories, AFileInTheWayIsReportedNotHidden) {
  ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
  HANDLE file = CreateFileW(path(L"plain").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_FALSE(ensure_parent_directories(path(L"plain\\x\\y.dat").c_str()));
  EXPECT_FALSE(exists(L"plain\\x"));
}

TEST_F(EnsureDirectories, DeepNamesDoNotExhaustTheStack) {
  std::wstring deep = root_;
  while (deep.size() < 1000) deep += L"\\d";  // ~490 levels: 4 MB of recursion frames
  EXPECT_TRUE(ensure_parent_directories((deep + L"\\f").c_str()));
  EXPECT_TRUE(is_directory(deep.c_str()));
}

}  // namespace
