// A test application with a window: a main module that opens a visible top-level window
// titled argv[1] and returns argv[2] (decimal, or 0x... hex; all 32 bits) once the window
// is closed. Before its message loop it reports on standard output, when it has one, as
// one JSON object, whether its process has a console window.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

UINT exit_code = 0;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(static_cast<int>(exit_code));
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t*) {
  if (argc < 3) return 64;
  exit_code = static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0));
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"OnefileTestGuiApp";
  if (RegisterClassExW(&window_class) == 0) return 65;
  HWND window = CreateWindowExW(0, window_class.lpszClassName, argv[1], WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                                320, 200, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 66;
  std::printf("{\"console_window\": %s}\n", GetConsoleWindow() != nullptr ? "true" : "false");
  std::fflush(stdout);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}
