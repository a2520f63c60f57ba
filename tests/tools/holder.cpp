// Holds a file open without FILE_SHARE_DELETE for a while: holder.exe PATH WAIT [DONE
// [READY]], writing the file READY once it holds the file and the file DONE (none when
// "-") as it lets go (just before), when given. `holder.exe -x DIR WAIT READY` holds a directory open
// for listing without read sharing, as a scanner's probe may, and writes READY once it
// holds it. `holder.exe -d DIR WAIT READY` holds a directory open with delete access and
// without delete sharing, as a program that is about to move or remove it does.
// `holder.exe -later PATH WAIT DONE` waits first, then writes "exists" or "missing" for
// PATH into DONE: a helper that uses the application's files after the application has
// ended. Each WAIT is a number of milliseconds, or the path of a file to wait for (the
// test makes it once it has seen what it waits for; given up after two minutes).
// `holder.exe -rw PATH READY` holds a file open for reading and writing without sharing it,
// as a database or a log may, writes READY once it holds it and lets go once READY is gone
// (after 120 s at the latest).
//
// `holder.exe -when PID GO PATH DONE READY` waits for process PID to end (0: none), then
// writes READY ("-": none), waits for the file GO to appear, and writes "exists" or
// "missing" for PATH into DONE: a helper that uses the application's files whenever the
// test says. `holder.exe -relay START GO PATH DONE READY` waits for the file START, then
// starts `-when <its own id> GO PATH DONE READY` with handle inheritance and ends: a helper
// that hands its work on to a process of its own after the application has ended.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

void write_text(const wchar_t* path, const char* text) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE) return;
  WriteFile(file, text, static_cast<DWORD>(std::char_traits<char>::length(text)), &written, nullptr);
  CloseHandle(file);
}

void wait_for_file(const wchar_t* path) {
  for (int i = 0; i < 6000 && GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
}

int when(wchar_t** argv) {
  DWORD pid = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  if (pid != 0) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process != nullptr) {
      WaitForSingleObject(process, 120000);
      CloseHandle(process);
    }
  }
  if (std::wcscmp(argv[6], L"-") != 0) write_text(argv[6], "ready");
  wait_for_file(argv[3]);
  write_text(argv[5], GetFileAttributesW(argv[4]) != INVALID_FILE_ATTRIBUTES ? "exists" : "missing");
  return 0;
}

int relay(wchar_t** argv) {
  wait_for_file(argv[2]);
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(own) + L"\" -when " + std::to_wstring(GetCurrentProcessId()) + L" \"" +
                      argv[3] + L"\" \"" + argv[4] + L"\" \"" + argv[5] + L"\" \"" + argv[6] + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                      &info)) {
    return 1;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}

}  // namespace

namespace {

bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

void touch(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

void wait(const wchar_t* milliseconds_or_file) {
  wchar_t* end = nullptr;
  unsigned long ms = std::wcstoul(milliseconds_or_file, &end, 10);
  if (*end == L'\0') {
    Sleep(static_cast<DWORD>(ms));
    return;
  }
  for (int i = 0; i < 6000 && !exists(milliseconds_or_file); ++i) Sleep(20);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 7 && std::wcscmp(argv[1], L"-when") == 0) return when(argv);
  if (argc == 7 && std::wcscmp(argv[1], L"-relay") == 0) return relay(argv);
  if (argc == 5 && std::wcscmp(argv[1], L"-later") == 0) {
    wait(argv[3]);
    bool found = exists(argv[2]);
    HANDLE done = CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (done != INVALID_HANDLE_VALUE) {
      WriteFile(done, found ? "exists" : "missing", found ? 6 : 7, &written, nullptr);
      CloseHandle(done);
    }
    return 0;
  }
  if (argc == 4 && std::wcscmp(argv[1], L"-rw") == 0) {
    HANDLE file = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    HANDLE ready = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
    for (int i = 0; i < 2400 && GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
    CloseHandle(file);
    return 0;
  }
  bool remover = argc == 5 && std::wcscmp(argv[1], L"-d") == 0;
  if (argc == 5 && (remover || std::wcscmp(argv[1], L"-x") == 0)) {
    HANDLE probe = remover ? CreateFileW(argv[2], FILE_LIST_DIRECTORY | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                           : CreateFileW(argv[2], FILE_LIST_DIRECTORY, FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return 1;
    touch(argv[4]);
    wait(argv[3]);
    CloseHandle(probe);
    return 0;
  }
  if (argc < 3 || argc > 5) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  if (argc == 5) touch(argv[4]);
  wait(argv[2]);
  // Written while the file is still held: whatever waited for the release ends after it.
  if (argc >= 4 && std::wcscmp(argv[3], L"-") != 0) touch(argv[3]);
  CloseHandle(file);
  return 0;
}
