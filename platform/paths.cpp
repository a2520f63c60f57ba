// A path's forms: the temporary folder, full, final and short names, and the launcher's
// own executable.
#include "platform/platform.h"

#include "platform/win32.h"

// Returns the length written, or the size needed when the buffer is too small; the path ends in a
// backslash.
uint32_t temp_directory(wchar_t* buffer, uint32_t capacity) { return GetTempPathW(capacity, buffer); }

uint32_t full_path_name(const wchar_t* path, wchar_t* buffer, uint32_t capacity) {
  return GetFullPathNameW(path, capacity, buffer, nullptr);
}

uint32_t own_module_file_name(wchar_t* buffer, uint32_t capacity) {
  return GetModuleFileNameW(nullptr, buffer, capacity);
}

// Desired access 0 is enough to query the name, and sharing everything lets it open files others
// hold.
uint32_t final_path_name(const wchar_t* path, wchar_t* buffer, uint32_t capacity) {
  HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  using final_path_fn = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
  auto get_final_path =
      function_cast<final_path_fn>(GetProcAddress(GetModuleHandleA("Kernel32.dll"), "GetFinalPathNameByHandleW"));
  DWORD length = get_final_path != nullptr ? get_final_path(file, buffer, capacity, 0) : 0;
  CloseHandle(file);
  return length;
}

uint32_t short_path_name(const wchar_t* path, wchar_t* buffer, uint32_t capacity) {
  return GetShortPathNameW(path, buffer, capacity);
}
