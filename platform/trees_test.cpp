#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace {

std::wstring scratch_folder(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + name + L"_" + std::to_wstring(GetCurrentProcessId());
}

// Levels of folders, each with a few files: long enough that two deletions overlap.
void make_tree(const std::wstring& root) {
  CreateDirectoryW(root.c_str(), nullptr);
  for (int a = 0; a < 8; ++a) {
    std::wstring level = root + L"\\level_with_a_longish_name_" + std::to_wstring(a);
    CreateDirectoryW(level.c_str(), nullptr);
    for (int b = 0; b < 8; ++b) {
      std::wstring inner = level + L"\\inner_" + std::to_wstring(b);
      CreateDirectoryW(inner.c_str(), nullptr);
      for (int f = 0; f < 4; ++f) {
        HANDLE file = CreateFileW((inner + L"\\file_" + std::to_wstring(f) + L".bin").c_str(), GENERIC_WRITE, 0,
                                  nullptr, CREATE_ALWAYS, 0, nullptr);
        CloseHandle(file);
      }
    }
  }
}

DWORD WINAPI remove_in_thread(void* path) {
  remove_tree(static_cast<std::wstring*>(path)->c_str());
  return 0;
}

// The sweep of dead runs (main thread) and the console handler's deletion may remove
// trees at the same moment: each must remove its own, whole.
TEST(RemoveTree, TwoThreadsRemoveTwoTreesAtOnce) {
  for (int round = 0; round < 3; ++round) {
    std::wstring first = scratch_folder(L"unit_remove_tree_first");
    std::wstring second = scratch_folder(L"unit_remove_tree_second");
    make_tree(first);
    make_tree(second);
    HANDLE threads[2] = {CreateThread(nullptr, 0, remove_in_thread, &first, 0, nullptr),
                         CreateThread(nullptr, 0, remove_in_thread, &second, 0, nullptr)};
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    EXPECT_FALSE(is_directory(first.c_str())) << round;
    EXPECT_FALSE(is_directory(second.c_str())) << round;
    remove_tree(first.c_str());
    remove_tree(second.c_str());
  }
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A run's directory is deleted whole or not at all: whatever of it another open holds
// (with any sharing at all), nothing of it goes; once nothing does, all of it goes, a
// read-only file and a link (removed as a link, its target kept) included.
TEST(RemoveTreeIfUnused, NothingGoesWhileAnyOfItIsOpenAllOfItAfterwards) {
  std::wstring root = scratch_folder(L"unit_remove_if_unused");
  std::wstring outside = scratch_folder(L"unit_remove_if_unused_target");
  struct {
    const wchar_t* why;
    const wchar_t* held;  // the file held open, relative to the root
    DWORD access;
    DWORD share;
  } cases[] = {
      {L"read, sharing everything", L"level_with_a_longish_name_3\\inner_5\\file_2.bin", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {L"written, sharing nothing", L"level_with_a_longish_name_0\\inner_0\\file_0.bin", GENERIC_WRITE, 0},
      {L"open for deletion only", L"level_with_a_longish_name_7\\inner_7\\file_3.bin", DELETE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {L"the last file of the walk", L"read_only.txt", GENERIC_READ, FILE_SHARE_READ},
  };
  for (const auto& c : cases) {
    make_tree(root);
    CreateDirectoryW(outside.c_str(), nullptr);
    std::wstring read_only = root + L"\\read_only.txt";
    CloseHandle(CreateFileW(read_only.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY);
    std::wstring link = root + L"\\link";
    bool linked = CreateSymbolicLinkW(link.c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != 0;
    std::wstring held = root + L"\\" + c.held;
    HANDLE open = CreateFileW(held.c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE) << c.why;
    EXPECT_EQ(remove_tree_if_unused(root.c_str()), tree_removal::in_use) << c.why;
    EXPECT_TRUE(exists(held)) << c.why;
    EXPECT_TRUE(exists(root + L"\\level_with_a_longish_name_5\\inner_1\\file_1.bin")) << c.why;
    EXPECT_TRUE(exists(read_only)) << c.why;
    EXPECT_EQ(GetFileAttributesW(read_only.c_str()) & FILE_ATTRIBUTE_READONLY, DWORD{FILE_ATTRIBUTE_READONLY}) << c.why;
    CloseHandle(open);
    EXPECT_EQ(remove_tree_if_unused(root.c_str()), tree_removal::removed) << c.why;
    EXPECT_FALSE(exists(root)) << c.why;
    if (linked) {
      EXPECT_TRUE(is_directory(outside.c_str())) << c.why;
    }
    RemoveDirectoryW(outside.c_str());
    remove_tree(root.c_str());
  }
  EXPECT_EQ(remove_tree_if_unused(root.c_str()), tree_removal::removed) << "nothing there";
}

}  // namespace
