// The example's main module. The launcher unpacks it into a fresh folder together with
// the files from data/ (under their paths relative to data/), loads it and calls run_code;
// what run_code returns becomes the exit code of hello.exe.
#include <windows.h>

#include <string>

namespace {

// Text goes to a console as UTF-16 (so any name shows correctly) and to a file or pipe
// as UTF-8.
void write(DWORD stream, const std::wstring& text) {
  HANDLE handle = GetStdHandle(stream);
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(handle, &mode)) {
    WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr,
                      nullptr);
  WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

std::wstring from_utf8(const std::string& bytes) {
  int size = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), size);
  return text;
}

bool read_file(const std::wstring& path, std::string& content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0) content.append(buffer, got);
  CloseHandle(file);
  return ok;
}

}  // namespace

// main_module_path is this DLL's own path inside the unpack folder, so the data files
// are found beside it, whatever folder the user started hello.exe from.
extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* main_module_path) {
  std::wstring name = argc > 1 ? argv[1] : L"world";
  write(STD_OUTPUT_HANDLE, L"Hello, " + name + L"!\r\n");

  std::wstring folder = main_module_path;
  folder.erase(folder.find_last_of(L'\\') + 1);
  std::wstring motd = folder + L"messages\\motd.txt";
  std::string text;
  if (!read_file(motd, text)) {
    write(STD_ERROR_HANDLE, L"hello: cannot read " + motd + L"\r\n");
    return 1;
  }
  write(STD_OUTPUT_HANDLE, from_utf8(text));
  return 0;
}
