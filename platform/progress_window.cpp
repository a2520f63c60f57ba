// A slow first start's progress window: the launcher's only window of its own. Nothing of
// it is loaded before it is shown: user32 comes in on the window's thread, through
// LoadLibrary, so that a start that never shows it pays one lock and nothing more.
#include "platform/platform.h"

#include "platform/win32.h"

#include <atomic>

namespace {

// Client-area layout, in pixels: the icon at the left, the bar beside it.
constexpr int kWindowWidth = 360;
constexpr int kWindowHeight = 110;
constexpr int kIconLeft = 16;
constexpr int kIconTop = 16;
constexpr int kBarLeft = 64;
constexpr int kBarTop = 24;
constexpr int kBarRight = 336;
constexpr int kBarBottom = 42;
// How often the thread looks at the progress while nothing else wakes it.
constexpr DWORD kRefreshMs = 100;

std::atomic<uint32_t> progress{0};

// One lock orders opening and closing: whichever comes first decides.
SRWLOCK lock = SRWLOCK_INIT;
enum : int { never_opened, open, closed };
int window_state = never_opened;
HANDLE end_event = nullptr;
HANDLE window_thread = nullptr;
const wchar_t* window_title = L"";

// user32's functions the window uses, found by name once its thread loads the library.
enum user_function : int {
  register_class,
  create_window,
  default_procedure,
  destroy_window,
  wait_for_messages,
  peek_message,
  dispatch_message,
  invalidate,
  begin_paint,
  end_paint,
  fill_rect,
  system_brush,
  load_icon,
  draw_icon,
  system_metric,
  user_function_count
};
constexpr const char* kUserNames[user_function_count] = {
    "RegisterClassExW", "CreateWindowExW",  "DefWindowProcW", "DestroyWindow", "MsgWaitForMultipleObjects",
    "PeekMessageW",     "DispatchMessageW", "InvalidateRect", "BeginPaint",    "EndPaint",
    "FillRect",         "GetSysColorBrush", "LoadIconW",      "DrawIcon",      "GetSystemMetrics"};
FARPROC user[user_function_count];

// One table and a cast at each call, rather than a typed field per function: the stub
// carries every byte of this, and the loop is the smaller code.
template <typename Function>
Function user_call(user_function which) {
  return function_cast<Function>(user[which]);
}

bool load_user_functions() {
  HMODULE module = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return false;
  for (int i = 0; i < user_function_count; ++i) {
    user[i] = GetProcAddress(module, kUserNames[i]);
    if (user[i] == nullptr) return false;
  }
  return true;
}

HICON icon = nullptr;

HBRUSH brush(int colour) { return user_call<HBRUSH(WINAPI*)(int)>(system_brush)(colour); }

void fill(HDC dc, const RECT& area, int colour) {
  user_call<int(WINAPI*)(HDC, const RECT*, HBRUSH)>(fill_rect)(dc, &area, brush(colour));
}

void paint(HWND window) {
  PAINTSTRUCT paint_state;
  HDC dc = user_call<HDC(WINAPI*)(HWND, LPPAINTSTRUCT)>(begin_paint)(window, &paint_state);
  if (icon != nullptr)
    user_call<BOOL(WINAPI*)(HDC, int, int, HICON)>(draw_icon)(dc, kIconLeft, kIconTop, icon);
  uint32_t done = progress.load(std::memory_order_relaxed);
  if (done > kProgressWhole) done = kProgressWhole;
  fill(dc, {kBarLeft, kBarTop, kBarRight, kBarBottom}, COLOR_BTNSHADOW);
  RECT bar = {kBarLeft + 1, kBarTop + 1, kBarRight - 1, kBarBottom - 1};
  fill(dc, bar, COLOR_WINDOW);
  bar.right = bar.left + static_cast<int>((bar.right - bar.left) * done / kProgressWhole);
  if (bar.right > bar.left) fill(dc, bar, COLOR_HIGHLIGHT);
  user_call<BOOL(WINAPI*)(HWND, const PAINTSTRUCT*)>(end_paint)(window, &paint_state);
}

LRESULT CALLBACK progress_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_CLOSE:  // Alt+F4, or another program's request: the start goes on, the window stays
      return 0;
    default:
      return user_call<LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM)>(default_procedure)(window, message,
                                                                                        wparam, lparam);
  }
}

DWORD WINAPI progress_thread(void*) {
  if (!load_user_functions() || WaitForSingleObject(end_event, 0) == WAIT_OBJECT_0) return 1;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  icon = user_call<HICON(WINAPI*)(HINSTANCE, LPCWSTR)>(load_icon)(
      instance, MAKEINTRESOURCEW(1));  // the builder's icon group, when it wrote one
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = progress_procedure;
  window_class.hInstance = instance;
  window_class.hIcon = icon;  // the task bar's and Alt+Tab's
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = L"OnefileProgress";
  if (user_call<ATOM(WINAPI*)(const WNDCLASSEXW*)>(register_class)(&window_class) == 0) return 1;
  // A caption without a system menu: no close box, no buttons at all.
  auto metric = user_call<int(WINAPI*)(int)>(system_metric);
  int left = (metric(SM_CXSCREEN) - kWindowWidth) / 2;
  int top = (metric(SM_CYSCREEN) - kWindowHeight) / 2;
  // Never activated: it takes no keyboard focus from what the person is doing, and its
  // destruction moves no activation to another window, so it goes at once.
  HWND window = user_call<HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                                        HINSTANCE, LPVOID)>(create_window)(
      WS_EX_APPWINDOW | WS_EX_NOACTIVATE, window_class.lpszClassName, window_title,
      WS_POPUP | WS_CAPTION | WS_VISIBLE, left, top, kWindowWidth, kWindowHeight, nullptr, nullptr, instance,
      nullptr);
  if (window == nullptr) return 1;
  uint32_t shown = progress.load(std::memory_order_relaxed);
  for (;;) {
    auto wait = user_call<DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD, DWORD)>(wait_for_messages);
    if (wait(1, &end_event, FALSE, kRefreshMs, QS_ALLINPUT) == WAIT_OBJECT_0) break;
    MSG message;
    while (user_call<BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT, UINT)>(peek_message)(&message, nullptr, 0, 0,
                                                                                 PM_REMOVE)) {
      user_call<LRESULT(WINAPI*)(const MSG*)>(dispatch_message)(&message);
    }
    uint32_t now = progress.load(std::memory_order_relaxed);
    if (now != shown) {
      shown = now;
      user_call<BOOL(WINAPI*)(HWND, const RECT*, BOOL)>(invalidate)(window, nullptr, FALSE);
    }
  }
  user_call<BOOL(WINAPI*)(HWND)>(destroy_window)(window);
  return 0;
}

}  // namespace

bool open_progress_window(const wchar_t* title) {
  AcquireSRWLockExclusive(&lock);
  bool opened = false;
  if (window_state == never_opened) {
    window_title = title;
    end_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (end_event != nullptr) window_thread = CreateThread(nullptr, 0, progress_thread, nullptr, 0, nullptr);
    opened = window_thread != nullptr;
    window_state = opened ? open : closed;
  }
  ReleaseSRWLockExclusive(&lock);
  return opened;
}

void set_progress_window_fraction(uint32_t parts) { progress.store(parts, std::memory_order_relaxed); }

void close_progress_window() {
  AcquireSRWLockExclusive(&lock);
  bool was_open = window_state == open;
  window_state = closed;
  ReleaseSRWLockExclusive(&lock);
  if (!was_open) return;
  SetEvent(end_event);
  WaitForSingleObject(window_thread, kProgressCloseWaitMs);
}
