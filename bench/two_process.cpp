// The floor of any design that runs two processes: starts its own executable once as a
// child (with inherited handles, like the launcher) and waits for it. Linked with the
// same manifest and stack reserve as a launcher.
#include <windows.h>

int wmain() {
  if (GetEnvironmentVariableW(L"TWO_PROCESS_CHILD", nullptr, 0) != 0) return 0;
  SetEnvironmentVariableW(L"TWO_PROCESS_CHILD", L"1");
  wchar_t self[4096];
  GetModuleFileNameW(nullptr, self, 4096);
  wchar_t command_line[4200] = L"\"";
  lstrcatW(command_line, self);
  lstrcatW(command_line, L"\"");
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(self, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return 1;
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  return static_cast<int>(code);
}
