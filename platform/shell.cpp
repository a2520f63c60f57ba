// What the launcher asks of the shell: the user's known folders and the shell's deletion,
// through shell32 loaded at the first call that needs it.
#include "platform/platform.h"

#include "platform/win32.h"  // before the other system headers, which need its definitions

#include <shellapi.h>
#include <shlobj.h>

// shell32 is loaded at the first call that needs it, never at start: the child role uses
// none of its functions and so never pays for loading it (and what it pulls in).
static HMODULE shell_library() {
  static HMODULE shell = nullptr;
  if (shell == nullptr) shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return shell;
}

template <typename Function>
static Function shell_function(const char* name) {
  HMODULE shell = shell_library();
  return shell != nullptr ? function_cast<Function>(GetProcAddress(shell, name)) : nullptr;
}

static bool shell_folder(int csidl, wchar_t* buffer) {
  using folder_path_fn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
  static folder_path_fn folder_path = nullptr;
  if (folder_path == nullptr) folder_path = shell_function<folder_path_fn>("SHGetFolderPathW");
  if (folder_path == nullptr) return false;
  return folder_path(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer) == S_OK;
}

bool profile_folder(wchar_t* buffer) { return shell_folder(CSIDL_PROFILE, buffer); }

bool local_app_data_folder(wchar_t* buffer) { return shell_folder(CSIDL_LOCAL_APPDATA, buffer); }

void shell_delete(const wchar_t* double_nul_terminated_path) {
  using file_operation_fn = int(WINAPI*)(LPSHFILEOPSTRUCTW);
  static file_operation_fn file_operation = nullptr;
  if (file_operation == nullptr) file_operation = shell_function<file_operation_fn>("SHFileOperationW");
  if (file_operation == nullptr) return;
  SHFILEOPSTRUCTW operation = {};
  operation.hwnd = nullptr;
  operation.wFunc = FO_DELETE;
  operation.pFrom = double_nul_terminated_path;
  operation.pTo = L"";
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  operation.fAnyOperationsAborted = FALSE;
  operation.hNameMappings = nullptr;
  operation.lpszProgressTitle = L"";
  file_operation(&operation);
}
