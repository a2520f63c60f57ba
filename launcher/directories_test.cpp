#include "launcher/directories.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32.h"

namespace {

std::wstring scratch(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + name;
}

TEST(EnsureDirectories, CreatesEveryMissingLevel) {
  std::wstring root = scratch(L"unit_dirs_test");
  std::wstring file = root + L"\\a\\b\\c\\d.dat";
  EXPECT_TRUE(ensure_parent_directories(file.c_str()));
  EXPECT_TRUE(is_directory((root + L"\\a\\b\\c").c_str()));
  // Known now: asking again is answered from the list.
  EXPECT_TRUE(ensure_parent_directories(file.c_str()));
  EXPECT_TRUE(ensure_directory((root + L"\\a").c_str()));
}

TEST(EnsureDirectories, NoParentPartAndBareDrives) {
  EXPECT_TRUE(ensure_parent_directories(L"file.txt"));
  EXPECT_TRUE(ensure_parent_directories(L"\\file.txt"));  // a '\' in the first position does not count
  EXPECT_TRUE(ensure_directory(L"Q:"));                    // a bare drive is taken as existing
}

TEST(EnsureDirectories, AFileInTheWayIsReportedNotHidden) {
  std::wstring root = scratch(L"unit_dirs_blocked");
  CreateDirectoryW(root.c_str(), nullptr);
  HANDLE file = CreateFileW((root + L"\\plain").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);
  EXPECT_FALSE(ensure_parent_directories((root + L"\\plain\\x\\y.dat").c_str()));
}

TEST(EnsureDirectories, DeepNamesDoNotExhaustTheStack) {
  std::wstring path = scratch(L"unit_dirs_deep");
  while (path.size() < 1000) path += L"\\d";  // ~490 levels: 4 MB of recursion frames
  EXPECT_TRUE(ensure_parent_directories((path + L"\\f").c_str()));
  EXPECT_TRUE(is_directory(path.c_str()));
}

}  // namespace
