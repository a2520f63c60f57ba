#include "roles/sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32.h"

namespace {

TEST(Sweep, OnlyTheExactFormOfAnUnpackDirectoryNameIsARun) {
  struct {
    const wchar_t* name;
    bool is_run;
    uint32_t pid;
  } cases[] = {
      {L"onefile_4242_083152_IQHFT9HQGrI", true, 4242},
      {L"onefile_0_000000_-_-_-_-_-_-", true, 0},
      {L"onefile_4294967295_999999_AAAAAAAAAAA", true, 4294967295u},
      {L"onefile_4294967296_999999_AAAAAAAAAAA", false, 0},  // beyond any process id
      {L"onefile_12345678901_999999_AAAAAAAAAAA", false, 0},
      {L"onefile__083152_IQHFT9HQGrI", false, 0},
      {L"onefile_4242_83152_IQHFT9HQGrI", false, 0},     // five digits of time
      {L"onefile_4242_0831520_IQHFT9HQGrI", false, 0},   // seven
      {L"onefile_4242_083152_IQHFT9HQGr", false, 0},     // ten random characters
      {L"onefile_4242_083152_IQHFT9HQGrIx", false, 0},   // twelve
      {L"onefile_4242_083152_IQHFT9HQG+I", false, 0},    // not base64url
      {L"onefile_4242_083152_IQHFT9HQGrI.txt", false, 0},
      {L"onefile_abc", false, 0},
      {L"onefile_", false, 0},
      {L"Onefile_4242_083152_IQHFT9HQGrI", false, 0},
      {L"xonefile_4242_083152_IQHFT9HQGrI", false, 0},
      {L"onefile_-1_083152_IQHFT9HQGrI", false, 0},
      {L"onefile_\x0664_083152_IQHFT9HQGrI", false, 0},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    uint32_t pid = 7;
    EXPECT_EQ(parse_run_directory_name(c.name, &pid), c.is_run) << c.name;
    if (c.is_run) {
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

// A per-run template of the build's own: only a marker written for that very template
// marks a directory as a run of it.
TEST(Sweep, AMarkerCountsOnlyWholeAndForTheSameTemplate) {
  const wchar_t* kTemplate = L"{TEMP}\\myapp-{PID}-{RANDOM}";
  static unsigned char marker[kRunMarkerLimit];
  size_t length = format_run_marker(marker, 0xA1B2C3D4u, kTemplate);
  ASSERT_EQ(length, 14 + 2 * std::wstring(kTemplate).size());
  uint32_t pid = 0;
  EXPECT_TRUE(parse_run_marker(marker, length, kTemplate, &pid));
  EXPECT_EQ(pid, 0xA1B2C3D4u);

  std::vector<unsigned char> other_magic(marker, marker + length);
  other_magic[7] = '2';
  struct {
    const char* why;
    const unsigned char* data;
    uint64_t length;
    const wchar_t* path_template;
  } refused[] = {
      {"another template", marker, length, L"{TEMP}\\myapp-{PID}-{RANDOM}x"},
      {"a template that is a prefix", marker, length, L"{TEMP}\\myapp-{PID}-"},
      {"cut short", marker, length - 1, kTemplate},
      {"more after it", marker, length + 1, kTemplate},
      {"only the head", marker, 13, kTemplate},
      {"another magic", other_magic.data(), length, kTemplate},
  };
  for (const auto& c : refused) EXPECT_FALSE(parse_run_marker(c.data, c.length, c.path_template, &pid)) << c.why;
}

}  // namespace

namespace {

std::wstring temp_folder() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return temp;
}

// A process id is reused once its process is gone: a process with the id in a dead run's
// name that started after the directory was made is not the run, and does not keep the
// directory. One that started before it may be, and does.
TEST(Sweep, AProcessWithTheRunsIdCountsOnlyWhenItIsOlderThanTheDirectory) {
  std::wstring folder = temp_folder() + L"unit_sweep_recycled_" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  std::wstring made_first = folder + L"\\made_first";
  ASSERT_TRUE(CreateDirectoryW(made_first.c_str(), nullptr));
  Sleep(50);

  // A process started after the directory: its id is what the dead run's name holds.
  wchar_t cmd[MAX_PATH];
  GetSystemDirectoryW(cmd, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(cmd) + L"\\cmd.exe\" /c ping -n 30 127.0.0.1 >NUL";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION later = {};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &later));
  std::wstring recycled = folder + L"\\onefile_" + std::to_wstring(later.dwProcessId) + L"_123456_AAAAAAAAAAA";
  ASSERT_TRUE(MoveFileW(made_first.c_str(), recycled.c_str()));
  // This test's own process started before the directory below.
  std::wstring older = folder + L"\\onefile_" + std::to_wstring(GetCurrentProcessId()) + L"_123456_BBBBBBBBBBB";
  ASSERT_TRUE(CreateDirectoryW(older.c_str(), nullptr));

  std::wstring own = folder + L"\\onefile_1_000000_CCCCCCCCCCC";
  sweep_dead_runs(own.c_str());
  bool recycled_gone = !is_directory(recycled.c_str());
  bool older_kept = is_directory(older.c_str());

  TerminateProcess(later.hProcess, 0);
  CloseHandle(later.hThread);
  CloseHandle(later.hProcess);
  remove_tree(folder.c_str());
  EXPECT_TRUE(recycled_gone);
  EXPECT_TRUE(older_kept);
}

}  // namespace
