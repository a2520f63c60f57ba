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
#include <windows.h>

#include <cwchar>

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
