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

}  // namespace
