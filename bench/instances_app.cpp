// The benchmark's application that starts instances of its own executable and waits for
// them, as a language runtime starts its worker processes: "N" starts N at once (without
// handle inheritance, as such runtimes do), "instance" and no argument return at once.
#include <windows.h>

#include <cwchar>

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t*) {
  if (argc < 2 || lstrcmpW(argv[1], L"instance") == 0) return 0;
  constexpr int kMostInstances = 64;
  int count = static_cast<int>(std::wcstol(argv[1], nullptr, 10));
  if (count < 0 || count > kMostInstances) return 2;
  static wchar_t self[4096];
  static wchar_t line[4200];
  GetModuleFileNameW(nullptr, self, 4096);
  HANDLE instances[kMostInstances];
  for (int i = 0; i < count; ++i) {
    lstrcpyW(line, L"\"");
    lstrcatW(line, self);
    lstrcatW(line, L"\" instance");
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(self, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 3;
    CloseHandle(info.hThread);
    instances[i] = info.hProcess;
  }
  int result = 0;
  for (int i = 0; i < count; ++i) {
    WaitForSingleObject(instances[i], INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(instances[i], &code);
    if (code != 0) result = 4;
    CloseHandle(instances[i]);
  }
  return result;
}
