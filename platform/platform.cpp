#include "platform/platform.h"

#include "platform/win32.h"  // before the other system headers, which need its definitions
#include "platform/wide_buffer.h"

#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <type_traits>

// The C runtime must not expand wildcards in the command line: every argument
// belongs to the application exactly as typed.
extern "C" int _dowildcard;
int _dowildcard = 0;

// ---- process end and console output -------------------------------------------------

#ifndef PF_FASTFAIL_AVAILABLE
#define PF_FASTFAIL_AVAILABLE 23
#endif

void abort_process() {
  // What the runtime's abort does in this build: no message box, no "abnormal program
  // termination" text, no flushing. FAST_FAIL_FATAL_APP_EXIT is code 7.
  if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
    __asm__ volatile("int $0x29" : : "c"(7) : "memory");
  }
  TerminateProcess(GetCurrentProcess(), 3);
  __builtin_unreachable();
}

void exit_process(int code) { std::exit(code); }

void end_process_from_any_thread(uint32_t code) {
  ExitProcess(code);
}

void write_stdout_line(const char* text) { std::puts(text); }

void write_stderr(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);  // unbuffered by the standard, yet held back by this runtime when it is a file
}

void write_stderr_wide(const wchar_t* text) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    while (*text != L'\0') {
      size_t run = 0;
      while (text[run] != L'\0' && text[run] != L'\n') ++run;
      DWORD written = 0;
      if (run > 0) WriteConsoleW(handle, text, static_cast<DWORD>(run), &written, nullptr);
      text += run;
      if (*text == L'\n') {
        WriteConsoleW(handle, L"\r\n", 2, &written, nullptr);
        ++text;
      }
    }
    return;
  }
  // An unpaired surrogate (possible in a file name) becomes U+FFFD.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return;
  auto* utf8 = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (utf8 == nullptr) return;
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, size, nullptr, nullptr) == size) std::fputs(utf8, stderr);
  std::fflush(stderr);
  std::free(utf8);
}

const wchar_t* system_error_text(uint32_t code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0,
      nullptr);
  if (length == 0 || text == nullptr) return L"";
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) text[--length] = L'\0';
  return text;  // LocalAlloc'd; lives until the process ends, which is right after
}

uint32_t last_error() { return GetLastError(); }

// ---- C runtime string helpers --------------------------------------------------------

bool is_wide_digit(wchar_t c) { return std::iswdigit(static_cast<wint_t>(c)) != 0; }

int compare_ignore_case(const wchar_t* a, const wchar_t* b) { return _wcsicmp(a, b); }

const wchar_t* runtime_argv0() {
  if (__wargv == nullptr || __argc < 1) return nullptr;
  return __wargv[0];
}

// ---- environment ---------------------------------------------------------------------

uint32_t read_environment(const wchar_t* name, wchar_t* buffer, uint32_t capacity) {
  return GetEnvironmentVariableW(name, buffer, capacity);
}

bool write_environment(const wchar_t* name, const wchar_t* value_or_null) {
  return SetEnvironmentVariableW(name, value_or_null) != 0;
}

// ---- identity, time ------------------------------------------------------------------

uint32_t current_process_id() { return GetCurrentProcessId(); }

int64_t system_time_100ns() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

int64_t performance_counter() {
  LARGE_INTEGER value;
  value.QuadPart = 0;
  QueryPerformanceCounter(&value);
  return value.QuadPart;
}

int64_t system_boot_time_100ns() {
  // SYSTEM_TIMEOFDAY_INFORMATION as ntdll fills it; only the boot time is read.
  struct time_of_day {
    LARGE_INTEGER boot_time;
    LARGE_INTEGER current_time;
    LARGE_INTEGER time_zone_bias;
    ULONG time_zone_id;
    ULONG reserved;
    ULONGLONG boot_time_bias;
    ULONGLONG sleep_time_bias;
  };
  using query_fn = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = ntdll != nullptr ? function_cast<query_fn>(GetProcAddress(ntdll, "NtQuerySystemInformation")) : nullptr;
  if (query == nullptr) return 0;
  time_of_day info = {};
  ULONG length = 0;
  if (query(3 /* SystemTimeOfDayInformation */, &info, sizeof info, &length) < 0 || length < sizeof(LARGE_INTEGER)) {
    return 0;
  }
  return info.boot_time.QuadPart > 0 ? info.boot_time.QuadPart : 0;
}

// ---- folders and paths ---------------------------------------------------------------

uint32_t temp_directory(wchar_t* buffer, uint32_t capacity) { return GetTempPathW(capacity, buffer); }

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

uint32_t full_path_name(const wchar_t* path, wchar_t* buffer, uint32_t capacity) {
  return GetFullPathNameW(path, capacity, buffer, nullptr);
}

uint32_t own_module_file_name(wchar_t* buffer, uint32_t capacity) {
  return GetModuleFileNameW(nullptr, buffer, capacity);
}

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

// ---- files and directories -----------------------------------------------------------

bool create_directory(const wchar_t* path) {
  if (CreateDirectoryW(path, nullptr)) return true;
  return GetLastError() == ERROR_ALREADY_EXISTS;
}

native_handle create_file_for_writing(const wchar_t* path) {
  // CREATE_NEW first, CREATE_ALWAYS only for a name that exists: the result is the same
  // (a new file, or the old one replaced), but replacing truncates, and under Wine a
  // truncation to zero makes ext4 start writing the file back as soon as it is closed
  // (its protection for replace-by-truncate), which then makes deleting the freshly
  // unpacked tree several times slower.
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
  }
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

native_handle open_file_for_reading(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

bool read_file(native_handle file, void* data, uint32_t size, uint32_t* got) {
  DWORD n = 0;
  bool ok = ReadFile(file, data, size, &n, nullptr) != 0;
  *got = n;
  return ok;
}

bool write_file(native_handle file, const void* data, uint32_t size) {
  DWORD written = 0;
  return WriteFile(file, data, size, &written, nullptr) != 0;
}

void close_handle(native_handle handle) { CloseHandle(handle); }

bool is_directory(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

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

void sleep_ms(uint32_t milliseconds) { Sleep(milliseconds); }

namespace {

// The security functions: kernelbase exports them from Windows 8 on (and is loaded in
// every process); before that only advapi32 has them, whose loading costs more than the
// whole directory creation, so it is loaded only where kernelbase lacks them.
struct security_api {
  BOOL(WINAPI* open_process_token)(HANDLE, DWORD, PHANDLE);
  BOOL(WINAPI* get_token_information)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
  DWORD(WINAPI* get_length_sid)(PSID);
  BOOL(WINAPI* initialize_acl)(PACL, DWORD, DWORD);
  BOOL(WINAPI* add_access_allowed_ace_ex)(PACL, DWORD, DWORD, DWORD, PSID);
  BOOL(WINAPI* initialize_security_descriptor)(PSECURITY_DESCRIPTOR, DWORD);
  BOOL(WINAPI* set_security_descriptor_dacl)(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL);
  BOOL(WINAPI* set_security_descriptor_control)(PSECURITY_DESCRIPTOR, SECURITY_DESCRIPTOR_CONTROL,
                                                SECURITY_DESCRIPTOR_CONTROL);
  BOOL(WINAPI* get_file_security)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);
  BOOL(WINAPI* get_security_descriptor_owner)(PSECURITY_DESCRIPTOR, PSID*, LPBOOL);
  BOOL(WINAPI* equal_sid)(PSID, PSID);
  BOOL(WINAPI* set_security_descriptor_owner)(PSECURITY_DESCRIPTOR, PSID, BOOL);
};

bool load_security_api_from(HMODULE module, security_api* api) {
  if (module == nullptr) return false;
  auto find = [module](auto& slot, const char* name) {
    slot = function_cast<std::remove_reference_t<decltype(slot)>>(GetProcAddress(module, name));
    return slot != nullptr;
  };
  return find(api->open_process_token, "OpenProcessToken") &&
         find(api->get_token_information, "GetTokenInformation") && find(api->get_length_sid, "GetLengthSid") &&
         find(api->initialize_acl, "InitializeAcl") &&
         find(api->add_access_allowed_ace_ex, "AddAccessAllowedAceEx") &&
         find(api->initialize_security_descriptor, "InitializeSecurityDescriptor") &&
         find(api->set_security_descriptor_dacl, "SetSecurityDescriptorDacl") &&
         find(api->set_security_descriptor_control, "SetSecurityDescriptorControl") &&
         find(api->get_file_security, "GetFileSecurityW") &&
         find(api->get_security_descriptor_owner, "GetSecurityDescriptorOwner") && find(api->equal_sid, "EqualSid") &&
         find(api->set_security_descriptor_owner, "SetSecurityDescriptorOwner");
}

// Loaded on first use; null, with the system's code, when neither library has them all.
// Plain statics set by hand: a local static with a dynamic initialiser would bring in the
// C++ runtime's thread-safe initialisation (and its threads library).
const security_api* security_functions(uint32_t* error) {
  static security_api api;
  static uint32_t load_error = 0;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (!load_security_api_from(GetModuleHandleW(L"kernelbase.dll"), &api) &&
        !load_security_api_from(LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), &api)) {
      load_error = GetLastError() != 0 ? GetLastError() : ERROR_PROC_NOT_FOUND;
    }
  }
  *error = load_error;
  return load_error == 0 ? &api : nullptr;
}

// The user this process runs as, from its token; read once. Null, with the system's code,
// when it cannot be read.
PSID current_user_sid(const security_api& api, uint32_t* error) {
  alignas(8) static unsigned char user_buffer[512];
  static PSID user = nullptr;
  *error = 0;
  if (user != nullptr) return user;
  HANDLE token = nullptr;
  if (!api.open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    *error = GetLastError();
    return nullptr;
  }
  DWORD needed = 0;
  BOOL got_user = api.get_token_information(token, TokenUser, user_buffer, sizeof user_buffer, &needed);
  *error = got_user ? 0 : GetLastError();
  CloseHandle(token);
  if (got_user) user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
  return user;
}

}  // namespace

void* private_directory_descriptor(uint32_t* error) {
  static SECURITY_DESCRIPTOR descriptor;
  alignas(8) static unsigned char acl_buffer[512];
  const security_api* functions = security_functions(error);
  if (functions == nullptr) return nullptr;
  const security_api& api = *functions;
  PSID user = current_user_sid(api, error);
  if (user == nullptr) return nullptr;

  auto* acl = reinterpret_cast<PACL>(acl_buffer);
  // Full access for the user, inherited by every file and directory below; the DACL is
  // protected, so nothing is inherited from the temporary directory above.
  if (!api.initialize_acl(acl, sizeof acl_buffer, ACL_REVISION) ||
      !api.add_access_allowed_ace_ex(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                     user) ||
      !api.initialize_security_descriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !api.set_security_descriptor_dacl(&descriptor, TRUE, acl, FALSE) ||
      !api.set_security_descriptor_owner(&descriptor, user, FALSE) ||
      !api.set_security_descriptor_control(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    *error = GetLastError();
    return nullptr;
  }
  return &descriptor;
}

uint32_t create_private_directory(const wchar_t* path) {
  uint32_t error = 0;
  void* descriptor = private_directory_descriptor(&error);
  if (descriptor == nullptr) return error;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  if (!CreateDirectoryW(path, &attributes)) return GetLastError();
  return 0;
}

native_handle hold_directory(const wchar_t* path, bool allow_removal) {
  // A probe holds the directory for the time of one open and one close; two seconds of
  // re-tries outlast any number of sweeping launchers.
  constexpr int kSharingRetries = 200;
  constexpr DWORD kSharingRetryMs = 10;
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (allow_removal ? FILE_SHARE_DELETE : 0);
  for (int attempt = 0;; ++attempt) {
    HANDLE directory = CreateFileW(path, FILE_LIST_DIRECTORY, share, &inherited, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (directory != INVALID_HANDLE_VALUE) return directory;
    DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION || attempt == kSharingRetries) {
      SetLastError(error);
      return nullptr;
    }
    Sleep(kSharingRetryMs);
  }
}

uint32_t hold_directory_checked(const wchar_t* path, bool may_rename, native_handle* held) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (may_rename ? DELETE : 0);
  HANDLE directory = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    *held = nullptr;
    return GetLastError();
  }
  *held = directory;
  return 0;
}

bool held_is_link_or_file(native_handle held) {
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!GetFileInformationByHandleEx(held, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

uint32_t rename_held_directory(native_handle held, const wchar_t* to) {
  size_t length = wcslen(to);
  size_t size = sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t);
  auto* info = static_cast<FILE_RENAME_INFO*>(std::calloc(1, size));
  if (info == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  wmemcpy(info->FileName, to, length);
  uint32_t error = SetFileInformationByHandle(held, FileRenameInfo, info, static_cast<DWORD>(size)) ? 0 : GetLastError();
  std::free(info);
  return error;
}

uint32_t move_file_replacing(const wchar_t* from, const wchar_t* to) {
  return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : GetLastError();
}

native_handle open_lock_file(const wchar_t* path, uint32_t* error) {
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  *error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

namespace {

// Depth first over a heap path buffer of kTreePathCapacity units; `length` is where this
// level's name starts.
bool tree_below_has_link(wchar_t* path, size_t length, size_t capacity) {
  if (length + 2 >= capacity) return true;
  path[length] = L'\\';
  path[length + 1] = L'*';
  path[length + 2] = L'\0';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_FILE_NOT_FOUND;
  bool link = false;
  do {
    const wchar_t* name = found.cFileName;
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      link = true;
    } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      size_t name_length = wcslen(name);
      if (length + 1 + name_length >= capacity) {
        link = true;
      } else {
        wmemcpy(path + length + 1, name, name_length + 1);
        link = tree_below_has_link(path, length + 1 + name_length, capacity);
      }
    }
  } while (!link && FindNextFileW(search, &found));
  FindClose(search);
  return link;
}

}  // namespace

bool tree_has_link(const wchar_t* path) {
  constexpr size_t kCapacity = 32768;
  auto* buffer = static_cast<wchar_t*>(std::malloc(kCapacity * sizeof(wchar_t)));
  if (buffer == nullptr) return true;
  size_t length = 0;
  if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\\') {
    wmemcpy(buffer, L"\\\\?\\", 4);
    length = 4;
  }
  size_t path_length = wcslen(path);
  bool link = true;
  if (length + path_length < kCapacity) {
    wmemcpy(buffer + length, path, path_length + 1);
    DWORD attributes = GetFileAttributesW(buffer);
    link = attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
           tree_below_has_link(buffer, length + path_length, kCapacity);
  }
  std::free(buffer);
  return link;
}

bool descriptor_owned_by_current_user(void* descriptor) {
  uint32_t error = 0;
  const security_api* functions = security_functions(&error);
  if (functions == nullptr) return false;
  PSID user = current_user_sid(*functions, &error);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  return user != nullptr && functions->get_security_descriptor_owner(descriptor, &owner, &defaulted) &&
         owner != nullptr && !defaulted && functions->equal_sid(owner, user) != 0;
}

bool format_sid_text(const unsigned char* sid, size_t length, wchar_t (&text)[kSidTextCapacity]) {
  if (length < 8 || sid[0] != 1 || sid[1] > SID_MAX_SUB_AUTHORITIES || length < 8 + 4u * sid[1]) return false;
  wide_span out{text, kSidTextCapacity, 0};
  out.clear();
  out.append_or_abort(L"S-1-");
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  if (authority >> 32 == 0) {
    out.append_or_abort(format_decimal(static_cast<long long>(authority)).text);
  } else {
    out.append_or_abort(L"0x");
    for (int shift = 44; shift >= 0; shift -= 4) out.append_or_abort(L"0123456789ABCDEF"[(authority >> shift) & 15]);
  }
  for (size_t i = 0; i < sid[1]; ++i) {
    const unsigned char* at = sid + 8 + 4 * i;
    uint32_t value = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
    out.append_or_abort(L'-');
    out.append_or_abort(format_decimal(value).text);
  }
  return true;
}

uint32_t current_user_sid_text(wchar_t (&text)[kSidTextCapacity]) {
  uint32_t error = 0;
  const security_api* functions = security_functions(&error);
  if (functions == nullptr) return error;
  PSID user = current_user_sid(*functions, &error);
  if (user == nullptr) return error;
  if (!format_sid_text(static_cast<const unsigned char*>(user), functions->get_length_sid(user), text)) {
    return ERROR_INVALID_SID;
  }
  return 0;
}

bool directory_in_use(const wchar_t* path) {
  HANDLE probe = CreateFileW(path, FILE_LIST_DIRECTORY, FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return true;  // a sharing violation, or no answer
  CloseHandle(probe);
  return false;
}

path_kind kind_of_path(const wchar_t* path, uint64_t* file_size, int64_t* written_100ns) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return path_kind::missing;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return path_kind::link;
  if (written_100ns != nullptr) {
    *written_100ns = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                          data.ftLastWriteTime.dwLowDateTime);
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return path_kind::directory;
  if (file_size != nullptr) *file_size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return path_kind::file;
}

bool flush_file(native_handle file) { return FlushFileBuffers(file) != 0; }

uint32_t rename_path(const wchar_t* from, const wchar_t* to) {
  return MoveFileExW(from, to, 0) ? 0 : GetLastError();
}

unsigned char* read_whole_file(const wchar_t* path, uint64_t limit, uint64_t* size) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER length;
  unsigned char* data = nullptr;
  if (GetFileSizeEx(file, &length) && static_cast<uint64_t>(length.QuadPart) <= limit) {
    DWORD wanted = static_cast<DWORD>(length.QuadPart);
    DWORD got = 0;
    data = static_cast<unsigned char*>(std::malloc(wanted + 1));
    if (data != nullptr && (!ReadFile(file, data, wanted, &got, nullptr) || got != wanted)) {
      std::free(data);
      data = nullptr;
    }
    *size = wanted;
  }
  CloseHandle(file);
  return data;
}

bool owned_by_current_user(const wchar_t* path) {
  uint32_t error = 0;
  const security_api* functions = security_functions(&error);
  if (functions == nullptr) return false;
  const security_api& api = *functions;
  PSID user = current_user_sid(api, &error);
  if (user == nullptr) return false;
  alignas(8) unsigned char descriptor[1024];
  DWORD needed = 0;
  if (!api.get_file_security(path, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed)) return false;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!api.get_security_descriptor_owner(descriptor, &owner, &defaulted) || owner == nullptr) return false;
  return api.equal_sid(owner, user) != 0;
}

namespace {

void fill_entry(const WIN32_FIND_DATAW& found, directory_entry* entry) {
  size_t i = 0;
  for (; i + 1 < kMaxPath && found.cFileName[i] != L'\0'; ++i) entry->name[i] = found.cFileName[i];
  entry->name[i] = L'\0';
  entry->is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry->is_link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  entry->created_100ns = static_cast<int64_t>((static_cast<uint64_t>(found.ftCreationTime.dwHighDateTime) << 32) |
                                              found.ftCreationTime.dwLowDateTime);
  entry->size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
}

bool is_dot_entry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

}  // namespace

native_handle find_first_entry(const wchar_t* pattern, directory_entry* entry) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return nullptr;
  while (is_dot_entry(found.cFileName)) {
    if (!FindNextFileW(search, &found)) {
      FindClose(search);
      return nullptr;
    }
  }
  fill_entry(found, entry);
  return search;
}

bool find_next_entry(native_handle search, directory_entry* entry) {
  WIN32_FIND_DATAW found;
  do {
    if (!FindNextFileW(search, &found)) return false;
  } while (is_dot_entry(found.cFileName));
  fill_entry(found, entry);
  return true;
}

void close_search(native_handle search) { FindClose(search); }

namespace {

constexpr size_t kTreePathCapacity = 32768;

// Depth first over one shared path buffer; `length` is where this level's name starts.
bool remove_tree_below(wchar_t* path, size_t length) {
  bool links_removed = true;
  if (length + 2 >= kTreePathCapacity) return links_removed;
  path[length] = L'\\';
  path[length + 1] = L'*';
  path[length + 2] = L'\0';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return links_removed;
  do {
    const wchar_t* name = found.cFileName;
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
    size_t name_length = wcslen(name);
    if (length + 1 + name_length >= kTreePathCapacity) continue;
    wmemcpy(path + length + 1, name, name_length + 1);
    DWORD attributes = found.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A junction or link: remove the link itself, never what it points to.
      bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path) : DeleteFileW(path);
      if (!removed) links_removed = false;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (!remove_tree_below(path, length + 1 + name_length)) links_removed = false;
      path[length + 1 + name_length] = L'\0';
      RemoveDirectoryW(path);
    } else {
      DeleteFileW(path);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  path[length] = L'\0';
  return links_removed;
}

bool remove_tree_in(wchar_t* buffer, const wchar_t* path) {
  // The \\?\ form lifts the 260-character limit for the names below.
  size_t length = 0;
  if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\\') {
    wmemcpy(buffer, L"\\\\?\\", 4);
    length = 4;
  }
  size_t path_length = wcslen(path);
  if (length + path_length >= kTreePathCapacity) return false;
  wmemcpy(buffer + length, path, path_length + 1);
  length += path_length;
  DWORD attributes = GetFileAttributesW(buffer);
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return RemoveDirectoryW(buffer) != 0;
  bool links_removed = remove_tree_below(buffer, length);
  RemoveDirectoryW(buffer);
  return links_removed;
}

}  // namespace

bool remove_tree(const wchar_t* path) {
  auto* buffer = static_cast<wchar_t*>(std::malloc(kTreePathCapacity * sizeof(wchar_t)));
  if (buffer == nullptr) return false;
  bool links_removed = remove_tree_in(buffer, path);
  std::free(buffer);
  return links_removed;
}

namespace {

// One file, folder or link of a tree that remove_tree_if_unused holds for deletion.
struct held_entry {
  HANDLE handle;
  bool is_folder;  // a folder of the tree (not a link): deleted after what it holds
  bool read_only;
};

struct held_tree {
  held_entry* entries = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  bool add(held_entry entry) {
    if (count == capacity) {
      size_t grown = capacity == 0 ? 256 : capacity * 2;
      auto* more = static_cast<held_entry*>(std::realloc(entries, grown * sizeof(held_entry)));
      if (more == nullptr) return false;
      entries = more;
      capacity = grown;
    }
    entries[count++] = entry;
    return true;
  }
  void close_all() {
    for (size_t i = 0; i < count; ++i) CloseHandle(entries[i].handle);
    std::free(entries);
    entries = nullptr;
    count = capacity = 0;
  }
};

// Opens one entry for deletion, sharing nothing with anyone: refused while another process
// has the file open (for reading, writing or deletion), and, through the write access, for
// a program or library that runs from it (Windows refuses to write to a mapped image). A
// read-only file cannot be opened for writing; it gets only what its deletion needs.
bool hold_for_deletion(const wchar_t* path, DWORD attributes, held_tree& tree) {
  bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  if (!folder && !link && !read_only) access |= FILE_WRITE_DATA;
  // A folder is listed by this walk before it is held, and may be listed by others
  // meanwhile: it shares reading and writing, not deletion.
  DWORD share = folder ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
  HANDLE handle = CreateFileW(path, access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (!tree.add(held_entry{handle, folder && !link, read_only})) {
    CloseHandle(handle);
    return false;
  }
  return true;
}

// Depth first, each folder after what it holds; false at the first entry that cannot be
// held (or read).
bool hold_tree_below(wchar_t* path, size_t length, held_tree& tree) {
  if (length + 2 >= kTreePathCapacity) return false;
  path[length] = L'\\';
  path[length + 1] = L'*';
  path[length + 2] = L'\0';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  bool held = true;
  if (search == INVALID_HANDLE_VALUE) {
    held = GetLastError() == ERROR_FILE_NOT_FOUND;  // an empty folder lists nothing at all on some systems
  } else {
    do {
      const wchar_t* name = found.cFileName;
      if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
      size_t name_length = wcslen(name);
      if (length + 1 + name_length >= kTreePathCapacity) {
        held = false;
        break;
      }
      wmemcpy(path + length + 1, name, name_length + 1);
      DWORD attributes = found.dwFileAttributes;
      bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      if (folder && !hold_tree_below(path, length + 1 + name_length, tree)) {
        held = false;
        break;
      }
      path[length + 1 + name_length] = L'\0';
      if (!hold_for_deletion(path, attributes, tree)) {
        held = false;
        break;
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  path[length] = L'\0';
  return held;
}

void mark_for_deletion(const held_entry& entry) {
  if (entry.read_only) {
    FILE_BASIC_INFO basic = {};
    if (GetFileInformationByHandleEx(entry.handle, FileBasicInfo, &basic, sizeof basic)) {
      basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(entry.handle, FileBasicInfo, &basic, sizeof basic);
    }
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  SetFileInformationByHandle(entry.handle, FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

tree_removal remove_tree_if_unused(const wchar_t* path) {
  auto* buffer = static_cast<wchar_t*>(std::malloc(kTreePathCapacity * sizeof(wchar_t)));
  if (buffer == nullptr) return tree_removal::in_use;
  size_t length = 0;
  if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\\') {
    wmemcpy(buffer, L"\\\\?\\", 4);
    length = 4;
  }
  size_t path_length = wcslen(path);
  if (length + path_length >= kTreePathCapacity) {
    std::free(buffer);
    return tree_removal::in_use;
  }
  wmemcpy(buffer + length, path, path_length + 1);
  length += path_length;
  DWORD attributes = GetFileAttributesW(buffer);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    std::free(buffer);
    return tree_removal::removed;
  }
  held_tree tree;
  bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  bool held = (!folder || hold_tree_below(buffer, length, tree)) && hold_for_deletion(buffer, attributes, tree);
  std::free(buffer);
  if (!held) {
    tree.close_all();  // nothing was marked: closing deletes nothing
    return tree_removal::in_use;
  }
  // Everything is held, and nobody else can open any of it now: the files and links go
  // first (a folder's deletion waits for what it holds to be gone, which happens as their
  // handles close), then the folders, deepest first (the order they were held in).
  for (size_t i = 0; i < tree.count; ++i) {
    if (tree.entries[i].is_folder) continue;
    mark_for_deletion(tree.entries[i]);
    CloseHandle(tree.entries[i].handle);
    tree.entries[i].handle = INVALID_HANDLE_VALUE;
  }
  for (size_t i = 0; i < tree.count; ++i) {
    if (!tree.entries[i].is_folder) continue;
    mark_for_deletion(tree.entries[i]);
    CloseHandle(tree.entries[i].handle);
    tree.entries[i].handle = INVALID_HANDLE_VALUE;
  }
  std::free(tree.entries);
  return GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES ? tree_removal::removed : tree_removal::in_use;
}

// ---- processes -----------------------------------------------------------------------

native_handle open_process_for_query(uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid);
  // Reading another process's memory is refused more often (a tracer, a sandbox) than a
  // look at what the system itself records of it.
  if (process == nullptr) process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  return process;
}

uint32_t process_image_name(native_handle process, wchar_t* buffer, uint32_t capacity) {
  DWORD length = K32GetModuleFileNameExW(process, nullptr, buffer, capacity);
  if (length != 0) return length;
  // The system's record of the image, which needs neither the process's memory nor more
  // than limited query rights.
  DWORD size = capacity;
  if (!QueryFullProcessImageNameW(process, 0, buffer, &size)) return 0;
  return size;
}

const wchar_t* own_command_line() { return GetCommandLineW(); }

started_process start_process_suspended(const wchar_t* image, wchar_t* command_line, const wchar_t* directory,
                                        bool no_console_window) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // How the user asked the program's first window to be shown (a shortcut's "Run:
  // minimized", say) was said to this process; the application's window is the child's.
  STARTUPINFOW own = {};
  own.cb = sizeof own;
  GetStartupInfoW(&own);
  if ((own.dwFlags & STARTF_USESHOWWINDOW) != 0) {
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = own.wShowWindow;
  }
  PROCESS_INFORMATION info = {};
  // The launcher's own priority class, as a program started directly by whoever started
  // the launcher would have it (a `start /low`, a scheduled task below normal, a caller at
  // high): given outright, since without a class Windows would give high or above-normal
  // callers' children the normal class. 0 (the class cannot be read) leaves it to Windows.
  DWORD flags = GetPriorityClass(GetCurrentProcess()) | CREATE_SUSPENDED | (no_console_window ? CREATE_NO_WINDOW : 0);
  if (!CreateProcessW(image, command_line, nullptr, nullptr, TRUE, flags, nullptr, directory, &startup, &info)) {
    return started_process{nullptr, nullptr};
  }
  return started_process{info.hProcess, info.hThread};
}

namespace {

struct background_work {
  void (*work)();
};

DWORD WINAPI run_background_work(void* parameter) {
  background_work given = *static_cast<background_work*>(parameter);
  std::free(parameter);
  given.work();
  return 0;
}

}  // namespace

bool run_in_background(void (*work)()) {
  auto* given = static_cast<background_work*>(std::malloc(sizeof(background_work)));
  if (given == nullptr) return false;
  given->work = work;
  HANDLE thread = CreateThread(nullptr, 0, run_background_work, given, 0, nullptr);
  if (thread == nullptr) {
    std::free(given);
    return false;
  }
  CloseHandle(thread);
  return true;
}

bool has_console() {
  DWORD process = 0;
  return GetConsoleProcessList(&process, 1) != 0;
}

bool resume_thread(native_handle thread) { return ResumeThread(thread) != static_cast<DWORD>(-1); }

namespace {

HANDLE run_job = nullptr;  // the run's processes; no limits (see place_in_lifetime_job)

}  // namespace

bool place_in_lifetime_job(native_handle process) {
  // The run's job first: a job a process joins while in another is nested inside that
  // one, and only the inner job may let the process's children go silently. Where jobs do
  // not nest (before Windows 8) the ending job alone is had, as it matters more.
  HANDLE outer = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION keep = {};
  // A process may still leave on purpose (CREATE_BREAKAWAY_FROM_JOB), as it could before.
  keep.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (outer != nullptr && SetInformationJobObject(outer, JobObjectExtendedLimitInformation, &keep, sizeof keep) &&
      AssignProcessToJobObject(outer, process)) {
    run_job = outer;
  } else if (outer != nullptr) {
    CloseHandle(outer);
  }
  HANDLE job = CreateJobObjectW(nullptr, nullptr);  // not inheritable: the child holds no handle to it
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !AssignProcessToJobObject(job, process)) {
    CloseHandle(job);
    return false;
  }
  return true;  // the handle is closed by the system when this process ends, which ends the child
}

namespace {

constexpr DWORD kConsoleHostEndMs = 1000;

// Processes of the system's own that a process of the run may have caused to start, and
// so sit in its job, without being the application's:
//  - a console host (a console made for a program started without a window, say): it
//    serves its console's processes and ends a moment after the last of them, which
//    count by themselves while they live;
//  - the desktop's shell, which Wine starts on demand from the first process that makes a
//    window, and which then stays for the whole session (on Windows, an explorer.exe that
//    a program starts hands its work to the running shell and ends).
enum class system_host { none, console, shell };

system_host system_host_of(HANDLE process) {
  static wchar_t console[MAX_PATH + 16];
  static wchar_t shell[MAX_PATH + 16];
  static wchar_t windows_shell[MAX_PATH + 16];
  if (console[0] == L'\0') {
    UINT length = GetSystemDirectoryW(console, MAX_PATH);
    UINT windows_length = GetSystemWindowsDirectoryW(windows_shell, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || windows_length == 0 || windows_length >= MAX_PATH) return system_host::none;
    lstrcpyW(shell, console);
    lstrcatW(console, L"\\conhost.exe");
    lstrcatW(shell, L"\\explorer.exe");
    lstrcatW(windows_shell, L"\\explorer.exe");
  }
  wchar_t image[MAX_PATH + 16];
  DWORD size = MAX_PATH + 16;
  if (!QueryFullProcessImageNameW(process, 0, image, &size)) return system_host::none;
  if (lstrcmpiW(image, console) == 0) return system_host::console;
  if (lstrcmpiW(image, shell) == 0 || lstrcmpiW(image, windows_shell) == 0) return system_host::shell;
  return system_host::none;
}

}  // namespace

uint32_t run_processes_alive(native_handle hold) {
  if (run_job == nullptr) return 0;
  constexpr DWORD kMaxListed = 4096;
  // JOBOBJECT_BASIC_PROCESS_ID_LIST with room for the ids: its own declaration has room
  // for one, and a loop over more than that would be read by the compiler as never
  // going past the first.
  struct {
    DWORD assigned;
    DWORD listed;
    ULONG_PTR pids[kMaxListed];
  } static ids;
  static_assert(offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) == offsetof(decltype(ids), pids));
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
  bool listed = QueryInformationJobObject(run_job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr) != 0;
  if (!listed) {
    // More than the list holds (or no list to be had): alive if the count says so, with
    // no process to hand the hold to.
    if (!QueryInformationJobObject(run_job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr)) {
      return 0;
    }
    return accounting.ActiveProcesses;
  }
  uint32_t alive = 0;
  static HANDLE hosts[kMaxListed];
  DWORD host_count = 0;
  for (DWORD i = 0; i < ids.listed && i < kMaxListed; ++i) {
    DWORD pid = static_cast<DWORD>(ids.pids[i]);
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
      // Listed, yet not to be opened: it counts, without a hold of its own.
      if (GetLastError() == ERROR_ACCESS_DENIED) ++alive;
      continue;
    }
    system_host host = system_host::none;
    if (WaitForSingleObject(process, 0) != WAIT_TIMEOUT || (host = system_host_of(process)) == system_host::shell) {
      CloseHandle(process);
    } else if (host == system_host::console) {
      hosts[host_count++] = process;
    } else {
      ++alive;
      HANDLE remote = nullptr;
      // Inheritable, as the run's own hold is: what the process starts later with handle
      // inheritance holds the directory too, after this launcher has ended.
      if (hold != nullptr) DuplicateHandle(GetCurrentProcess(), hold, process, &remote, 0, TRUE, DUPLICATE_SAME_ACCESS);
      CloseHandle(process);
    }
  }
  // With nothing of the run left, its console hosts are ending: they may still hold what
  // the process they served inherited (the directory among it), so they are given a
  // moment to be gone. Alongside a living process they do not matter.
  for (DWORD i = 0; i < host_count; ++i) {
    if (alive == 0) WaitForSingleObject(hosts[i], kConsoleHostEndMs);
    CloseHandle(hosts[i]);
  }
  return alive;
}

bool wait_for_process(native_handle process, uint32_t milliseconds) {
  return WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
}

bool process_exit_code(native_handle process, uint32_t* code) {
  DWORD value = 0;
  if (!GetExitCodeProcess(process, &value)) return false;
  *code = value;
  return true;
}

void terminate_process(native_handle process, uint32_t exit_code) { TerminateProcess(process, exit_code); }

bool process_is_running(uint32_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

bool process_running_since(uint32_t pid, int64_t time_100ns) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  FILETIME created, exited, kernel, user;
  if (running && GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    int64_t started = static_cast<int64_t>((static_cast<uint64_t>(created.dwHighDateTime) << 32) |
                                           created.dwLowDateTime);
    running = started <= time_100ns;
  }
  CloseHandle(process);
  return running;
}

uint32_t creator_process_id() {
  // PROCESS_BASIC_INFORMATION as ntdll fills it; only the creator's id is read.
  struct basic_information {
    LONG exit_status;
    void* peb;
    ULONG_PTR affinity;
    LONG base_priority;
    ULONG_PTR unique_process_id;
    ULONG_PTR inherited_from_unique_process_id;
  };
  using query_fn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = ntdll != nullptr ? function_cast<query_fn>(GetProcAddress(ntdll, "NtQueryInformationProcess")) : nullptr;
  if (query == nullptr) return 0;
  basic_information info = {};
  ULONG length = 0;
  if (query(GetCurrentProcess(), 0 /* ProcessBasicInformation */, &info, sizeof info, &length) < 0) return 0;
  return static_cast<uint32_t>(info.inherited_from_unique_process_id);
}

native_handle duplicate_handle(native_handle handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// ---- DLLs ----------------------------------------------------------------------------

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

// ---- console ---------------------------------------------------------------------------

static console_control_handler registered_handler = nullptr;

static BOOL WINAPI console_control_trampoline(DWORD event) { return registered_handler(event); }

bool add_console_control_handler(console_control_handler handler) {
  registered_handler = handler;
  return SetConsoleCtrlHandler(console_control_trampoline, TRUE) != 0;
}

// ---- windowed launchers ----------------------------------------------------------------

bool own_image_is_windowed() {
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  return headers->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

bool standard_stream_is_file_or_pipe(bool output) {
  HANDLE handle = GetStdHandle(output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(handle);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

namespace {

// user32, loaded on first use by whichever thread needs it first (the session watch's or
// the main thread's, for a message box): LoadLibrary itself is safe on two threads at
// once and hands both the same module.
HMODULE user_library() { return LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

template <typename Function>
Function user_function(HMODULE user, const char* name) {
  return user != nullptr ? function_cast<Function>(GetProcAddress(user, name)) : nullptr;
}

session_end_handler session_handler = nullptr;
using def_window_proc_fn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
def_window_proc_fn default_window_procedure = nullptr;

LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // wparam FALSE: the session goes on after all (another program refused).
      if (wparam) session_handler((static_cast<DWORD>(lparam) & ENDSESSION_LOGOFF) != 0);
      return 0;
    default:
      return default_window_procedure(window, message, wparam, lparam);
  }
}

// How long the watch waits before it makes its window. Loading user32 and making a
// window cost a windowed launch about 30 ms under Wine (its desktop comes up): a tiny
// application that ends sooner never pays for it, and one with windows of its own
// loads user32 anyway. A session that ends within this time ends the launcher unwarned,
// as it ends any program without a window: the directory is then swept by a later launch.
constexpr DWORD kSessionWatchDelayMs = 250;

DWORD WINAPI session_watch_thread(void*) {
  Sleep(kSessionWatchDelayMs);
  HMODULE user = user_library();
  auto register_class = user_function<ATOM(WINAPI*)(const WNDCLASSEXW*)>(user, "RegisterClassExW");
  auto create_window = user_function<HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                                                   HINSTANCE, LPVOID)>(user, "CreateWindowExW");
  auto get_message = user_function<BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT)>(user, "GetMessageW");
  auto dispatch_message = user_function<LRESULT(WINAPI*)(const MSG*)>(user, "DispatchMessageW");
  default_window_procedure = user_function<def_window_proc_fn>(user, "DefWindowProcW");
  if (register_class == nullptr || create_window == nullptr || get_message == nullptr ||
      dispatch_message == nullptr || default_window_procedure == nullptr) {
    return 1;
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = session_window_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"OnefileSessionWatch";
  if (register_class(&window_class) == 0) return 1;
  // Top-level (a message-only window is not told of the session's end), never shown.
  HWND window = create_window(WS_EX_TOOLWINDOW, window_class.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                              nullptr, instance, nullptr);
  if (window == nullptr) return 1;
  MSG message;
  while (get_message(&message, nullptr, 0, 0) > 0) dispatch_message(&message);
  return 0;
}

}  // namespace

void show_message_box(const wchar_t* title, const wchar_t* text) {
  auto message_box = user_function<int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT)>(user_library(), "MessageBoxW");
  if (message_box != nullptr) message_box(nullptr, text, title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

bool watch_session_end(session_end_handler handler) {
  session_handler = handler;
  HANDLE thread = CreateThread(nullptr, 0, session_watch_thread, nullptr, 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}
