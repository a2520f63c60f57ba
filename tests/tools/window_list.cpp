// Lists the desktop's top-level windows as the system sees them, one per line in UTF-8:
// "<process id>\t<class>\t<title>\t<visible 0|1>". With "--texts TITLE", instead the
// class and text of every child window of the top-level windows titled exactly TITLE
// (a message box's text is its static control's). With "--close TITLE", posts WM_CLOSE to
// those windows, as the title bar's close button does. Exit code 0, or 1 when no window
// has that title.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void print(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), size, nullptr, nullptr);
  std::fputs(utf8.c_str(), stdout);
}

std::wstring class_of(HWND window) {
  wchar_t name[256] = L"";
  GetClassNameW(window, name, 256);
  return name;
}

std::wstring text_of(HWND window) {
  wchar_t text[4096] = L"";
  GetWindowTextW(window, text, 4096);
  return text;
}

const wchar_t* wanted_title = nullptr;
const wchar_t* mode = L"";
int found = 0;

BOOL CALLBACK print_child(HWND child, LPARAM) {
  print(class_of(child) + L"\t" + text_of(child) + L"\n");
  return TRUE;
}

BOOL CALLBACK visit_top_level(HWND window, LPARAM) {
  if (wanted_title == nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    print(std::to_wstring(pid) + L"\t" + class_of(window) + L"\t" + text_of(window) + L"\t" +
          (IsWindowVisible(window) ? L"1" : L"0") + L"\n");
    return TRUE;
  }
  if (text_of(window) != wanted_title) return TRUE;
  ++found;
  if (std::wcscmp(mode, L"--close") == 0) {
    PostMessageW(window, WM_CLOSE, 0, 0);
  } else {
    EnumChildWindows(window, print_child, 0);
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3) {
    mode = argv[1];
    wanted_title = argv[2];
  }
  EnumWindows(visit_top_level, 0);
  std::fflush(stdout);
  return wanted_title != nullptr && found == 0 ? 1 : 0;
}
