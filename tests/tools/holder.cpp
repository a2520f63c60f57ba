// Holds a file open without FILE_SHARE_DELETE for some milliseconds: holder.exe PATH MS
// [DONE], writing the file DONE at the end when given. `holder.exe -x DIR MS READY` holds a
// directory open for listing without read sharing, as a scanner's probe may, and writes
// READY once it holds it. `holder.exe -d DIR MS READY` holds a directory open with delete
// access and without delete sharing, as a program that is about to move or remove it does.
// `holder.exe -later PATH MS DONE` waits MS milliseconds first, then writes "exists" or
// "missing" for PATH into DONE: a helper that uses the application's files after the
// application has ended. `holder.exe -rw PATH READY` holds a file open for reading and
// writing without sharing it, as a database or a log may, writes READY once it holds it and
// lets go once READY is gone (after 120 s at the latest).
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc == 5 && std::wcscmp(argv[1], L"-later") == 0) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    bool exists = GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES;
    HANDLE done = CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (done != INVALID_HANDLE_VALUE) {
      WriteFile(done, exists ? "exists" : "missing", exists ? 6 : 7, &written, nullptr);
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
    HANDLE ready = CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
    Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    CloseHandle(probe);
    return 0;
  }
  if (argc != 3 && argc != 4) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(file);
  if (argc == 4) {
    HANDLE done = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (done != INVALID_HANDLE_VALUE) CloseHandle(done);
  }
  return 0;
}
