// Starts the command line in STARTER_COMMAND_LINE the way a test needs it started.
//
//   starter.exe --orphan           with a parent marker naming this process, as a helper of
//                                  an earlier run would carry it, and ends before the command
//                                  runs: the command is created suspended, and a second
//                                  instance (--resume) lets it run once this one is gone,
//                                  waits for it and writes its exit code, in decimal, to the
//                                  file STARTER_CODE_FILE. Its standard output and error go
//                                  to the file STARTER_OUTPUT.
//   starter.exe --after-run        as a helper that outlives its run: waits until the
//                                  process VELTRA_ONEFILE_PARENT names has ended, then starts
//                                  the command with everything of the run it inherited (the
//                                  environment, the handles), waits for it and writes its exit
//                                  code as --orphan does.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  static wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n == 0 || n >= 32768 ? std::wstring() : std::wstring(buffer, n);
}

// Starts the command in STARTER_COMMAND_LINE with every inheritable handle, its output and
// errors going to the file STARTER_OUTPUT: 0, or 125 (no output file) or 126 (no start).
int start_command(DWORD flags, PROCESS_INFORMATION* command) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE output = CreateFileW(env(L"STARTER_OUTPUT").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherited, CREATE_ALWAYS, 0, nullptr);
  if (output == INVALID_HANDLE_VALUE) return 125;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output;
  startup.hStdError = output;
  std::wstring line = env(L"STARTER_COMMAND_LINE");
  bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                &startup, command);
  return started ? 0 : 126;
}

int orphan() {
  wchar_t pid[16];
  std::swprintf(pid, 16, L"%lu", GetCurrentProcessId());
  SetEnvironmentVariableW(L"VELTRA_ONEFILE_PARENT", pid);
  PROCESS_INFORMATION command = {};
  if (int failed = start_command(CREATE_SUSPENDED, &command)) return failed;
  // The resumer gets this process, the command and its thread, by inheritance.
  HANDLE self = nullptr;
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE, TRUE, 0);
  DuplicateHandle(GetCurrentProcess(), command.hProcess, GetCurrentProcess(), &process, 0, TRUE, DUPLICATE_SAME_ACCESS);
  DuplicateHandle(GetCurrentProcess(), command.hThread, GetCurrentProcess(), &thread, 0, TRUE, DUPLICATE_SAME_ACCESS);
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  wchar_t resume[MAX_PATH + 128];
  std::swprintf(resume, MAX_PATH + 128, L"\"%ls\" --resume %llu %llu %llu", own,
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(self)),
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(process)),
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(thread)));
  STARTUPINFOW plain = {};
  plain.cb = sizeof plain;
  PROCESS_INFORMATION resumer = {};
  if (!CreateProcessW(nullptr, resume, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &plain, &resumer)) {
    TerminateProcess(command.hProcess, 127);
    return 127;
  }
  return 0;
}

bool write_code(DWORD code) {
  FILE* out = _wfopen(env(L"STARTER_CODE_FILE").c_str(), L"w");
  if (out == nullptr) return false;
  std::fprintf(out, "%lu\n", code);
  std::fclose(out);
  return true;
}

int after_run() {
  HANDLE run =
      OpenProcess(SYNCHRONIZE, FALSE, std::wcstoul(env(L"VELTRA_ONEFILE_PARENT").c_str(), nullptr, 10));
  if (run != nullptr) WaitForSingleObject(run, INFINITE);
  PROCESS_INFORMATION command = {};
  if (int failed = start_command(0, &command)) return failed;
  WaitForSingleObject(command.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(command.hProcess, &code);
  return write_code(code) ? 0 : 127;
}

HANDLE handle_argument(const wchar_t* text) {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::wcstoull(text, nullptr, 10)));
}

int resume(wchar_t** argv) {
  WaitForSingleObject(handle_argument(argv[2]), INFINITE);
  HANDLE process = handle_argument(argv[3]);
  ResumeThread(handle_argument(argv[4]));
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return write_code(code) ? 0 : 127;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"--orphan") == 0) return orphan();
  if (argc == 5 && std::wcscmp(argv[1], L"--resume") == 0) return resume(argv);
  if (argc == 2 && std::wcscmp(argv[1], L"--after-run") == 0) return after_run();
  std::fputs("usage: starter.exe --orphan | --after-run (the command in STARTER_COMMAND_LINE)\n", stderr);
  return 2;
}
