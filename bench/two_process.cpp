// The floor of any design that runs two processes: starts its own executable once as a
// child (with inherited handles and the same command line, like the launcher) and waits
// for it. Linked with the same manifest and stack reserve as a launcher.
//
//   two_process.exe                          the child returns at once
//   two_process.exe --start PROGRAM [ARGUMENTS...]
//                                            the do-nothing starter: no second copy of
//                                            itself; starts the installed PROGRAM with
//                                            ARGUMENTS (argv[0] its path), waits for it and
//                                            returns its exit code: the least any launcher
//                                            that starts a program pays
//   two_process.exe --start-copies N PROGRAM  starts N copies of PROGRAM at once (without
//                                            handle inheritance) and waits for all of them:
//                                            what starting N do-nothing programs costs
#include <windows.h>

#include <cwchar>

namespace {

// Appends `argument` to `line` so that the C runtime's splitting gives it back unchanged:
// quoted when empty or holding a blank or a quote, backslashes doubled only before a quote.
void append_argument(wchar_t* line, int capacity, const wchar_t* argument) {
  int at = lstrlenW(line);
  auto put = [&](wchar_t c) {
    if (at + 1 < capacity) line[at++] = c;
    line[at] = L'\0';
  };
  if (at > 0) put(L' ');
  bool quote = argument[0] == L'\0';
  for (const wchar_t* c = argument; *c; ++c) quote = quote || *c == L' ' || *c == L'\t' || *c == L'"';
  if (!quote) {
    for (const wchar_t* c = argument; *c; ++c) put(*c);
    return;
  }
  put(L'"');
  for (const wchar_t* c = argument;; ++c) {
    int backslashes = 0;
    while (*c == L'\\') ++backslashes, ++c;
    if (*c == L'\0') {
      for (int i = 0; i < backslashes * 2; ++i) put(L'\\');
      break;
    }
    for (int i = 0; i < (*c == L'"' ? backslashes * 2 + 1 : backslashes); ++i) put(L'\\');
    put(*c);
  }
  put(L'"');
}

// The program started with or without handle inheritance: its process, or null.
HANDLE start(const wchar_t* program, wchar_t* command_line, BOOL inherit) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(program, command_line, nullptr, nullptr, inherit, 0, nullptr, nullptr, &startup, &info)) {
    return nullptr;
  }
  CloseHandle(info.hThread);
  return info.hProcess;
}

int start_and_wait(const wchar_t* program, wchar_t* command_line) {
  HANDLE process = start(program, command_line, TRUE);
  if (process == nullptr) return 1;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

int start_copies(int count, const wchar_t* program) {
  constexpr int kMostCopies = 64;
  if (count < 0 || count > kMostCopies) return 2;
  HANDLE copies[kMostCopies];
  static wchar_t line[32768];
  for (int i = 0; i < count; ++i) {
    line[0] = L'\0';
    append_argument(line, 32768, program);
    copies[i] = start(program, line, FALSE);
    if (copies[i] == nullptr) return 1;
  }
  for (int i = 0; i < count; ++i) {
    WaitForSingleObject(copies[i], INFINITE);
    CloseHandle(copies[i]);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  static wchar_t command_line[32768];  // CreateProcessW may write to it: a copy, not the process's own
  if (argc == 4 && lstrcmpW(argv[1], L"--start-copies") == 0) {
    return start_copies(static_cast<int>(wcstol(argv[2], nullptr, 10)), argv[3]);
  }
  if (argc >= 3 && lstrcmpW(argv[1], L"--start") == 0) {
    for (int i = 2; i < argc; ++i) append_argument(command_line, 32768, argv[i]);
    return start_and_wait(argv[2], command_line);
  }
  if (GetEnvironmentVariableW(L"TWO_PROCESS_CHILD", nullptr, 0) != 0) return 0;
  SetEnvironmentVariableW(L"TWO_PROCESS_CHILD", L"1");
  wchar_t self[4096];
  GetModuleFileNameW(nullptr, self, 4096);
  lstrcpynW(command_line, GetCommandLineW(), 32768);
  return start_and_wait(self, command_line);
}
