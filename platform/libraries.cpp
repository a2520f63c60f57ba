// DLLs: the folders searched for them, loading one and finding its exports.
#include "platform/platform.h"

#include "platform/win32.h"

void clear_dll_directory() { SetDllDirectoryW(L""); }

void add_dll_directory(const wchar_t* path) { AddDllDirectory(path); }

native_handle load_library(const wchar_t* path) {
  return LoadLibraryExW(path, nullptr,
                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                            LOAD_LIBRARY_SEARCH_SYSTEM32);
}

exported_function find_export(native_handle module, const char* name) {
  return function_cast<exported_function>(GetProcAddress(static_cast<HMODULE>(module), name));
}
