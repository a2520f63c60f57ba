// Prints the short (8.3) form of an existing path: short_path.exe PATH.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  wchar_t out[4096];
  DWORD n = GetShortPathNameW(argv[1], out, 4096);
  if (n == 0 || n >= 4096) return 1;
  std::printf("%ls\n", out);
  return 0;
}
