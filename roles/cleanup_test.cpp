#include "roles/cleanup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "run/run_state.h"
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

// A process run as or under a service hears of every user's log-off; Wine cannot send
// the event, so the handler is called here. Handled (the system's handler would end the
// launch), and nothing else: no stop, no deletion, the process goes on.
TEST(ConsoleControl, LogOffIsLetPass) {
  std::wstring dir = make_unpack_directory(L"unit_cleanup_logoff");
  EXPECT_NE(on_console_control(5), 0);
  EXPECT_TRUE(is_directory(dir.c_str()));
  event_budget unused{};
  EXPECT_FALSE(budget_for_event(5, &unused));
  unpack_started.store(false);
  remove_tree(dir.c_str());
}

using ConsoleControlDeathTest = ::testing::Test;

// The handler ends the process itself, with the code it chose: before any child ran,
// STATUS_CONTROL_C_EXIT (the system's own handler would end it with 0 under Wine).
TEST(ConsoleControlDeathTest, HandledEventsDeleteTheDirectoryAndEndTheProcessWithTheInterruptCode) {
  for (uint32_t event : {0u, 1u, 2u, 6u}) {
    std::wstring name = L"unit_cleanup_events_handled_" + std::to_wstring(event);
    EXPECT_EXIT(
        {
          make_unpack_directory(name.c_str());
          on_console_control(event);
          std::exit(1);  // never reached
        },
        ::testing::ExitedWithCode(static_cast<int>(kStatusControlCExit)), "")
        << event;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    EXPECT_FALSE(is_directory((std::wstring(temp) + name).c_str())) << event;
  }
}

TEST(ConsoleControlDeathTest, NothingIsDeletedBeforeTheUnpackStarted) {
  EXPECT_EXIT(
      {
        std::wstring dir = make_unpack_directory(L"unit_cleanup_not_started");
        unpack_started.store(false);
        uint32_t code = settle_console_event(0);
        bool kept = is_directory(dir.c_str());
        unpack_started.store(true);
        cleanup_run();
        std::exit(kept && !is_directory(dir.c_str()) && code == kStatusControlCExit ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Windows ends a process about five seconds after a close or shut-down event,
// whatever its handler is doing: the child's grace and the deletion's re-tries must fit
// in that, with time to spare for the deletions themselves. Ctrl+C keeps its five seconds.
TEST(ConsoleControl, EachEventHasAGraceThatLeavesTimeForTheDeletion) {
  struct {
    uint32_t event;
    uint32_t grace_ms;
    bool system_ends_the_process;
  } cases[] = {
      {0, 5000, false},  // Ctrl+C
      {1, 5000, false},  // Ctrl+Break
      {2, 3000, true},   // close
      {6, 3000, true},   // shut-down
  };
  for (const auto& c : cases) {
    event_budget budget{};
    ASSERT_TRUE(budget_for_event(c.event, &budget)) << c.event;
    EXPECT_EQ(budget.child_grace_ms, c.grace_ms) << c.event;
    if (c.system_ends_the_process) {
      EXPECT_LE(budget.child_grace_ms + 100u * static_cast<uint32_t>(budget.deletion_retries), 4000u) << c.event;
    }
    EXPECT_GT(budget.deletion_retries, 0) << c.event;
  }
  event_budget unused{};
  for (uint32_t event : {3u, 4u, 7u}) EXPECT_FALSE(budget_for_event(event, &unused)) << event;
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

uint32_t handler_code = 0;

DWORD WINAPI deliver_ctrl_c_later(void*) {
  Sleep(300);
  handler_code = settle_console_event(0);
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
        native_handle child = start_child(holder.c_str(), line.data(), &error);
        DWORD started = GetTickCount();
        HANDLE events = CreateThread(nullptr, 0, deliver_ctrl_c_later, nullptr, 0, nullptr);
        // What launch_and_wait does on the main thread.
        wait_for_process(child, kWaitForever);
        DWORD waited = GetTickCount() - started;
        uint32_t code = 99;
        process_exit_code(child, &code);
        end_child(child, code);
        cleanup_run();
        WaitForSingleObject(events, INFINITE);
        bool gone = !is_directory(dir.c_str());
        int deletions = unpack_deletion_count();
        std::fprintf(stderr, "code %#x, handler %#x, waited %lu ms, gone %d, deletions %d\n", code, handler_code,
                     waited, gone, deletions);
        // 300 ms until the event, then the five seconds' grace: a missing or a doubled
        // grace falls outside. The child was terminated: both threads see the interrupt
        // code, never 0.
        bool graced = waited >= 5200 && waited < 8000;
        bool codes = code == kStatusControlCExit && handler_code == kStatusControlCExit;
        std::exit(codes && graced && gone && deletions == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

DWORD WINAPI start_marker_child(void* marker) {
  std::wstring line = L"cmd.exe /c mkdir \"" + *static_cast<std::wstring*>(marker) + L"\"";
  wchar_t cmd[MAX_PATH];
  GetSystemDirectoryW(cmd, MAX_PATH);
  std::wstring image = std::wstring(cmd) + L"\\cmd.exe";
  uint32_t error = 0;
  start_child(image.c_str(), line.data(), &error);
  return 0;
}

TEST(ConsoleHandOffDeathTest, AStopRequestedBeforeTheChildStartsCreatesNoProcess) {
  EXPECT_EXIT(
      {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::wstring marker = std::wstring(temp) + L"unit_handoff_never_started";
        RemoveDirectoryW(marker.c_str());
        settle_console_event(0);  // nothing started yet: returns at once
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

HANDLE bracket_taken = nullptr;

// The main thread's side: inside the bracket (creating the directory, say) when its
// error exit comes, after the handler has started waiting for the bracket.
DWORD WINAPI fail_inside_the_bracket(void*) {
  if (!begin_supervised_change()) return 1;
  SetEvent(bracket_taken);
  Sleep(500);
  settle_before_error_exit();  // the event came first: parks, and must not hold the lock
  return 2;
}

DWORD WINAPI handle_ctrl_c(void*) {
  WaitForSingleObject(bracket_taken, INFINITE);
  on_console_control(0);  // ends the process
  return 0;
}

TEST(ConsoleHandOffDeathTest, AnErrorExitInsideTheBracketNeverLeavesTheHandlerWaiting) {
  EXPECT_EXIT(
      {
        make_unpack_directory(L"unit_handoff_error_in_bracket");
        unpack_started.store(false);  // the directory's creation failed
        bracket_taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CreateThread(nullptr, 0, fail_inside_the_bracket, nullptr, 0, nullptr);
        HANDLE handler = CreateThread(nullptr, 0, handle_ctrl_c, nullptr, 0, nullptr);
        // The handler ends the process within a moment; a handler still waiting after
        // five seconds waits for good.
        WaitForSingleObject(handler, 5000);
        std::fprintf(stderr, "the handler is still waiting for the bracket\n");
        std::exit(1);
      },
      ::testing::ExitedWithCode(static_cast<int>(kStatusControlCExit)), "");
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
