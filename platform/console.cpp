// Talking to the user: standard output and error, the console and its control events;
// for a windowed launcher, its message box and the session's end.
#include "platform/platform.h"

#include "platform/console_sharing.h"
#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>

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

bool has_console() { return console_to_share(); }

static console_control_handler registered_handler = nullptr;

static BOOL WINAPI console_control_trampoline(DWORD event) { return registered_handler(event); }

bool add_console_control_handler(console_control_handler handler) {
  registered_handler = handler;
  return SetConsoleCtrlHandler(console_control_trampoline, TRUE) != 0;
}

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
