/*
 * Checks the background flush queue from start to finish. Three hundred scratch files are written
 * and closed, and each is handed to flush_in_background. finish_background_flushes must then wait
 * for every one of them, return the first failure, and clear it so the next call starts from 0.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

std::wstring scratch_file(int n) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The process id keeps two test runs at once from sharing names. GetTempPathW's result ends in a
  // backslash, so the name is appended directly.
  return std::wstring(temp) + L"flush_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(n);
}

// Many files queued while the threads work on the first ones; a path that cannot be
// opened among them is what finish reports, once.
TEST(BackgroundFlush, FinishWaitsForEveryFileAndReportsTheFirstFailureOnce) {
  std::vector<std::wstring> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(scratch_file(i));
    HANDLE file = CreateFileW(paths.back().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "data", 4, &written, nullptr);
    CloseHandle(file);
  }
  for (const std::wstring& path : paths) flush_in_background(path.c_str());
  EXPECT_EQ(finish_background_flushes(), 0u);

  for (size_t i = 0; i < paths.size(); ++i) {
    // The temporary string only has to live through the call, since the queue takes its own heap
    // copy or flushes on the spot.
    flush_in_background(i == 150 ? (paths[i] + L"_missing").c_str() : paths[i].c_str());
  }
  EXPECT_EQ(finish_background_flushes(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(finish_background_flushes(), 0u) << "a failure is reported once";
  for (const std::wstring& path : paths) DeleteFileW(path.c_str());
}

}  // namespace
