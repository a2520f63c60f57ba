// Writes the system's own upper-casing of every UTF-16 unit, the table Windows compares
// file names by (ntdll's RtlUpcaseUnicodeChar), to the file named by the argument: 65536
// units, little-endian, in order. The builder's case folding is checked against it.
#include <windows.h>

#include <cstdio>

extern "C" __declspec(dllimport) WCHAR __stdcall RtlUpcaseUnicodeChar(WCHAR c);

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: upcase_table OUTPUT\n");
    return 2;
  }
  static unsigned char table[65536 * 2];
  for (unsigned c = 0; c < 65536; ++c) {
    WCHAR upper = RtlUpcaseUnicodeChar(static_cast<WCHAR>(c));
    table[2 * c] = static_cast<unsigned char>(upper & 0xFF);
    table[2 * c + 1] = static_cast<unsigned char>(upper >> 8);
  }
  FILE* out = _wfopen(argv[1], L"wb");
  if (out == nullptr || std::fwrite(table, 1, sizeof table, out) != sizeof table || std::fclose(out) != 0) {
    std::fprintf(stderr, "upcase_table: cannot write the table\n");
    return 1;
  }
  return 0;
}
