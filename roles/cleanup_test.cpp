#include "roles/cleanup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "launcher/run_state.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace {

// A scratch directory with a file and a subdirectory, made the unpack directory.
std::wstring make_unpack_directory(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring dir = std::wstring(temp) + name;
  CreateDirectoryW(dir.c_str(), nullptr);
  CreateDirectoryW((dir + L"\\sub").c_str(), nullptr);
  HANDLE file = CreateFileW((dir + L"\\sub\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);
  unpack_directory.assign_or_abort(dir.c_str());
  unpack_started.store(true);
  return dir;
}

TEST(ConsoleControl, EventsThatAreNotForConsoleProcessesDoNothing) {
  std::wstring dir = make_unpack_directory(L"unit_cleanup_events_ignored");
  for (uint32_t event : {3u, 4u, 7u, 0xFFFFFFFFu}) {
    EXPECT_EQ(on_console_control(event), 0) << event;
    EXPECT_TRUE(is_directory(dir.c_str())) << event;
  }
  unpack_started.store(false);
}

using ConsoleControlDeathTest = ::testing::Test;

TEST(ConsoleControlDeathTest, HandledEventsDeleteTheDirectoryAndReturnFalse) {
  for (uint32_t event : {0u, 1u, 2u, 5u, 6u}) {
    EXPECT_EXIT(
        {
          std::wstring dir = make_unpack_directory(L"unit_cleanup_events_handled");
          int result = on_console_control(event);
          std::exit(result == 0 && !is_directory(dir.c_str()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << event;
  }
}

TEST(ConsoleControlDeathTest, NothingIsDeletedBeforeTheUnpackStarted) {
  EXPECT_EXIT(
      {
        std::wstring dir = make_unpack_directory(L"unit_cleanup_not_started");
        unpack_started.store(false);
        on_console_control(0);
        bool kept = is_directory(dir.c_str());
        unpack_started.store(true);
        cleanup_run();
        std::exit(kept && !is_directory(dir.c_str()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
