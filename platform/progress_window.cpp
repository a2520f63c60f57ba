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

struct user_functions {
  ATOM(WINAPI* register_class)(const WNDCLASSEXW*);
  HWND(WINAPI* create_window)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
  LRESULT(WINAPI* default_procedure)(HWND, UINT, WPARAM, LPARAM);
  BOOL(WINAPI* destroy_window)(HWND);
  DWORD(WINAPI* wait_for_messages)(DWORD, const HANDLE*, BOOL, DWORD, DWORD);
  BOOL(WINAPI* peek_message)(LPMSG, HWND, UINT, UINT, UINT);
  LRESULT(WINAPI* dispatch_message)(const MSG*);
  BOOL(WINAPI* invalidate)(HWND, const RECT*, BOOL);
  HDC(WINAPI* begin_paint)(HWND, LPPAINTSTRUCT);
  BOOL(WINAPI* end_paint)(HWND, const PAINTSTRUCT*);
  int(WINAPI* fill_rect)(HDC, const RECT*, HBRUSH);
  HBRUSH(WINAPI* system_brush)(int);
  HICON(WINAPI* load_icon)(HINSTANCE, LPCWSTR);
  BOOL(WINAPI* draw_icon)(HDC, int, int, HICON);
  int(WINAPI* system_metric)(int);
};
user_functions user;
HICON icon = nullptr;

template <typename Function>
bool find(HMODULE module, Function& slot, const char* name) {
  slot = function_cast<Function>(GetProcAddress(module, name));
  return slot != nullptr;
}

bool load_user_functions() {
  HMODULE m = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m != nullptr && find(m, user.register_class, "RegisterClassExW") &&
         find(m, user.create_window, "CreateWindowExW") && find(m, user.default_procedure, "DefWindowProcW") &&
         find(m, user.destroy_window, "DestroyWindow") &&
         find(m, user.wait_for_messages, "MsgWaitForMultipleObjects") &&
         find(m, user.peek_message, "PeekMessageW") && find(m, user.dispatch_message, "DispatchMessageW") &&
         find(m, user.invalidate, "InvalidateRect") && find(m, user.begin_paint, "BeginPaint") &&
         find(m, user.end_paint, "EndPaint") && find(m, user.fill_rect, "FillRect") &&
         find(m, user.system_brush, "GetSysColorBrush") && find(m, user.load_icon, "LoadIconW") &&
         find(m, user.draw_icon, "DrawIcon") && find(m, user.system_metric, "GetSystemMetrics");
}

void paint(HWND window) {
  PAINTSTRUCT paint_state;
  HDC dc = user.begin_paint(window, &paint_state);
  if (icon != nullptr) user.draw_icon(dc, kIconLeft, kIconTop, icon);
  uint32_t done = progress.load(std::memory_order_relaxed);
  if (done > kProgressWhole) done = kProgressWhole;
  RECT bar = {kBarLeft, kBarTop, kBarRight, kBarBottom};
  user.fill_rect(dc, &bar, user.system_brush(COLOR_BTNSHADOW));
  bar = {kBarLeft + 1, kBarTop + 1, kBarRight - 1, kBarBottom - 1};
  user.fill_rect(dc, &bar, user.system_brush(COLOR_WINDOW));
  bar.right = bar.left + static_cast<int>((bar.right - bar.left) * done / kProgressWhole);
  if (bar.right > bar.left) user.fill_rect(dc, &bar, user.system_brush(COLOR_HIGHLIGHT));
  user.end_paint(window, &paint_state);
}

LRESULT CALLBACK progress_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_CLOSE:  // Alt+F4, or another program's request: the start goes on, the window stays
      return 0;
    default:
      return user.default_procedure(window, message, wparam, lparam);
  }
}

DWORD WINAPI progress_thread(void*) {
  if (!load_user_functions() || WaitForSingleObject(end_event, 0) == WAIT_OBJECT_0) return 1;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  icon = user.load_icon(instance, MAKEINTRESOURCEW(1));  // the builder's icon group, when it wrote one
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = progress_procedure;
  window_class.hInstance = instance;
  window_class.hIcon = icon;  // the task bar's and Alt+Tab's
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = L"OnefileProgress";
  if (user.register_class(&window_class) == 0) return 1;
  // A caption without a system menu: no close box, no buttons at all.
  int left = (user.system_metric(SM_CXSCREEN) - kWindowWidth) / 2;
  int top = (user.system_metric(SM_CYSCREEN) - kWindowHeight) / 2;
  HWND window = user.create_window(WS_EX_APPWINDOW, window_class.lpszClassName, window_title,
                                   WS_POPUP | WS_CAPTION | WS_VISIBLE, left, top, kWindowWidth, kWindowHeight,
                                   nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 1;
  uint32_t shown = progress.load(std::memory_order_relaxed);
  for (;;) {
    if (user.wait_for_messages(1, &end_event, FALSE, kRefreshMs, QS_ALLINPUT) == WAIT_OBJECT_0) break;
    MSG message;
    while (user.peek_message(&message, nullptr, 0, 0, PM_REMOVE)) user.dispatch_message(&message);
    uint32_t now = progress.load(std::memory_order_relaxed);
    if (now != shown) {
      shown = now;
      user.invalidate(window, nullptr, FALSE);
    }
  }
  user.destroy_window(window);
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
