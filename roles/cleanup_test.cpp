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

// ---- the hand-off between the main thread and the handler, with a real child -----------

namespace {

std::wstring own_build_directory() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir = path;
  return dir.substr(0, dir.rfind(L'\\'));
}

DWORD WINAPI deliver_ctrl_c_later(void*) {
  Sleep(300);
  on_console_control(0);
  return 0;
}

TEST(ConsoleHandOffDeathTest, AnEventDuringTheWaitGivesTheChildItsGraceThenEndsItAndDeletesOnce) {
  EXPECT_EXIT(
      {
        std::wstring dir = make_unpack_directory(L"unit_handoff_wait");
        // The child holds a file of the directory open without delete sharing, so the
        // directory can only go once the child has ended; it would sleep a minute and then
        // end with 0 by itself.
        std::wstring holder = own_build_directory() + L"\\tests\\tools\\holder.exe";
        std::wstring line = L"\"" + holder + L"\" \"" + dir + L"\\sub\\f.txt\" 60000";
        uint32_t error = 0;
        native_handle child = start_child(holder.c_str(), line.data(), L"1", &error);
        DWORD started = GetTickCount();
        HANDLE events = CreateThread(nullptr, 0, deliver_ctrl_c_later, nullptr, 0, nullptr);
        // What launch_and_wait does on the main thread.
        wait_for_process(child, kWaitForever);
        DWORD waited = GetTickCount() - started;
        uint32_t code = 99;
        process_exit_code(child, &code);
        end_child(child);
        cleanup_run();
        WaitForSingleObject(events, INFINITE);
        bool gone = !is_directory(dir.c_str());
        int deletions = unpack_deletion_count();
        std::fprintf(stderr, "code %u, waited %lu ms, gone %d, deletions %d\n", code, waited, gone, deletions);
        // 300 ms until the event, then the five seconds' grace: a missing or a doubled
        // grace falls outside.
        bool graced = waited >= 5200 && waited < 8000;
        std::exit(code == 0 && graced && gone && deletions == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

DWORD WINAPI start_marker_child(void* marker) {
  std::wstring line = L"cmd.exe /c mkdir \"" + *static_cast<std::wstring*>(marker) + L"\"";
  wchar_t cmd[MAX_PATH];
  GetSystemDirectoryW(cmd, MAX_PATH);
  std::wstring image = std::wstring(cmd) + L"\\cmd.exe";
  uint32_t error = 0;
  start_child(image.c_str(), line.data(), L"1", &error);
  return 0;
}

TEST(ConsoleHandOffDeathTest, AStopRequestedBeforeTheChildStartsCreatesNoProcess) {
  EXPECT_EXIT(
      {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::wstring marker = std::wstring(temp) + L"unit_handoff_never_started";
        RemoveDirectoryW(marker.c_str());
        on_console_control(0);  // nothing started yet: returns at once
        HANDLE main_thread = CreateThread(nullptr, 0, start_marker_child, &marker, 0, nullptr);
        // The start parks for good; a child that was started would make its folder well
        // within the time.
        bool parked = WaitForSingleObject(main_thread, 4000) == WAIT_TIMEOUT;
        bool started = is_directory(marker.c_str());
        RemoveDirectoryW(marker.c_str());
        std::fprintf(stderr, "parked %d, started %d\n", parked, started);
        std::exit(parked && !started ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleHandOffDeathTest, AnErrorExitRemovesOnlyADirectoryThisRunCreated) {
  // Not created here (planted, or the child's view of its parent's): kept.
  EXPECT_EXIT(
      {
        std::wstring dir = make_unpack_directory(L"unit_error_exit_not_owned");
        settle_before_error_exit();
        bool kept = is_directory(dir.c_str());
        unpack_root_owned.store(true);
        settle_before_error_exit();
        std::exit(kept && !is_directory(dir.c_str()) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
