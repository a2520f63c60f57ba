// The sample application: a main module that shows what the launcher gave it, reads one
// of its data files and ends with an exit code of its choosing (7, or the number given
// as --exit N).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

// Formats into an 8192-unit wide buffer, converts it to UTF-8 and writes it to standard output;
// the converted count includes the terminator, so n - 1 bytes are written, and nothing is written
// when conversion gives 1 or fails.
void print(const wchar_t* format, ...) {
  wchar_t text[8192];
  va_list args;
  va_start(args, format);
  std::vswprintf(text, 8192, format, args);
  va_end(args);
  char utf8[16384];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
  DWORD written = 0;
  if (n > 1) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), utf8, static_cast<DWORD>(n - 1), &written, nullptr);
}

const wchar_t* env(const wchar_t* name) {
  static wchar_t value[2][4096];
  static int which = 0;
  // Alternates between two static buffers, so the result of one call stays valid through the next
  // call.
  which ^= 1;
  if (GetEnvironmentVariableW(name, value[which], 4096) == 0) return L"(not set)";
  return value[which];
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* module_path) {
  print(L"Hello from the packed application.\r\n");
  for (int i = 0; i < argc; ++i) print(L"  argv[%d] = %ls\r\n", i, argv[i]);
  print(L"  main module:              %ls\r\n", module_path);
  print(L"  VELTRA_ONEFILE_DIRECTORY: %ls\r\n", env(L"VELTRA_ONEFILE_DIRECTORY"));
  print(L"  VELTRA_ORIGINAL_ARGV0:    %ls\r\n", env(L"VELTRA_ORIGINAL_ARGV0"));

  wchar_t data_path[4096];
  std::swprintf(data_path, 4096, L"%ls", module_path);
  // Cuts at the last backslash to keep the module's folder, so C:\x\app.dll becomes
  // C:\x\docs\greeting.txt; with no backslash the suffix is appended to the whole path.
  wchar_t* cut = std::wcsrchr(data_path, L'\\');
  if (cut != nullptr) *cut = L'\0';
  std::wcscat(data_path, L"\\docs\\greeting.txt");
  HANDLE file = CreateFileW(data_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    char text[1024] = {};
    DWORD got = 0;
    // Reads at most 1023 bytes into the zeroed buffer, so the text stays terminated for %hs.
    ReadFile(file, text, sizeof text - 1, &got, nullptr);
    CloseHandle(file);
    print(L"  docs\\greeting.txt says:   %hs", text);
  } else {
    print(L"  docs\\greeting.txt is missing!\r\n");
  }

  int code = 7;
  // Stops one before the end so every --exit has a value after it; the last --exit wins, and a
  // value that is not a number gives 0.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wcscmp(argv[i], L"--exit") == 0) code = static_cast<int>(std::wcstol(argv[i + 1], nullptr, 10));
  }
  print(L"  returning %d\r\n", code);
  return code;
}
