// Runs the command line in ONEFILE_COMMAND_LINE with inherited handles, waits for it and
// writes its full 32-bit exit code, in decimal, to the file ONEFILE_EXIT_CODE_FILE.
// (Wine's Linux-side exit status keeps only 8 bits.) Exits 0 unless the start failed.
// With ONEFILE_TEMP set, the command runs with TMP and TEMP set to it (Wine sets both
// from its registry at every start, so they cannot simply be passed in from Linux), and
// with ONEFILE_LOCALAPPDATA set, LOCALAPPDATA set to it (the same holds for that one).
#include <windows.h>

#include <cstdio>
#include <cwchar>

// Console events are for the program under test; this one outlives them to report its
// exit code. (A handler, not SetConsoleCtrlHandler(NULL, TRUE): that would be inherited.)
static BOOL WINAPI outlive_console_events(DWORD) { return TRUE; }

int wmain() {
  SetConsoleCtrlHandler(outlive_console_events, TRUE);
  static wchar_t command_line[32768];
  wchar_t code_file[4096];
  if (GetEnvironmentVariableW(L"ONEFILE_COMMAND_LINE", command_line, 32768) == 0 ||
      GetEnvironmentVariableW(L"ONEFILE_EXIT_CODE_FILE", code_file, 4096) == 0) {
    std::fputs("exit_code: ONEFILE_COMMAND_LINE and ONEFILE_EXIT_CODE_FILE must be set\n", stderr);
    return 125;
  }
  wchar_t temp[4096];
  if (GetEnvironmentVariableW(L"ONEFILE_TEMP", temp, 4096) != 0) {
    SetEnvironmentVariableW(L"TMP", temp);
    SetEnvironmentVariableW(L"TEMP", temp);
    SetEnvironmentVariableW(L"ONEFILE_TEMP", nullptr);
  }
  wchar_t local_app_data[4096];
  if (GetEnvironmentVariableW(L"ONEFILE_LOCALAPPDATA", local_app_data, 4096) != 0) {
    SetEnvironmentVariableW(L"LOCALAPPDATA", local_app_data);
    SetEnvironmentVariableW(L"ONEFILE_LOCALAPPDATA", nullptr);
  }
  // ONEFILE_MARKER_SELF=1: a parent marker naming this process, a live process of another
  // program.
  wchar_t marker_self[8];
  if (GetEnvironmentVariableW(L"ONEFILE_MARKER_SELF", marker_self, 8) != 0) {
    wchar_t pid[16];
    swprintf(pid, 16, L"%lu", GetCurrentProcessId());
    SetEnvironmentVariableW(L"VELTRA_ONEFILE_PARENT", pid);
    SetEnvironmentVariableW(L"ONEFILE_MARKER_SELF", nullptr);
  }
  // ONEFILE_TERMINATE_AFTER_MS=N: the command is ended by TerminateProcess (exit code
  // 0xDEAD) when it still runs N milliseconds after its start, as a crash would end it.
  wchar_t terminate_after[16];
  bool terminate = GetEnvironmentVariableW(L"ONEFILE_TERMINATE_AFTER_MS", terminate_after, 16) != 0;
  SetEnvironmentVariableW(L"ONEFILE_TERMINATE_AFTER_MS", nullptr);
  SetEnvironmentVariableW(L"ONEFILE_COMMAND_LINE", nullptr);
  SetEnvironmentVariableW(L"ONEFILE_EXIT_CODE_FILE", nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    std::fprintf(stderr, "exit_code: CreateProcessW failed: %lu\n", GetLastError());
    return 126;
  }
  if (terminate && WaitForSingleObject(info.hProcess, static_cast<DWORD>(_wtoi(terminate_after))) == WAIT_TIMEOUT) {
    TerminateProcess(info.hProcess, 0xDEAD);
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  FILE* out = _wfopen(code_file, L"w");
  if (out == nullptr) return 127;
  std::fprintf(out, "%lu\n", code);
  std::fclose(out);
  return 0;
}
