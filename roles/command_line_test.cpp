#include "roles/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/win32.h"

#include <shellapi.h>

namespace {

// The shell's own split; element 0 of an empty line is the module name there.
std::vector<std::wstring> shell_split(const std::wstring& line) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out(arguments, arguments + count);
  LocalFree(arguments);
  return out;
}

std::vector<std::wstring> our_split(const std::wstring& line) {
  int count = 0;
  wchar_t** arguments = split_command_line_arguments(line.c_str(), &count);
  return std::vector<std::wstring>(arguments, arguments + count);
}

TEST(SplitCommandLine, AgreesWithTheShell) {
  const wchar_t* lines[] = {
      L"app.exe",
      L"app.exe a b c",
      L"\"C:\\Program Files\\app.exe\" x",
      L"C:\\dir\\app.exe \"x y\" z",
      L"app \"C:\\dir with space\\\\\"",
      L"app \"say \\\"hi\\\"\"",
      L"app a\\\\b a\\\\\\\"b a\\\\\\\\\"b\"",
      L"app \"\" x \"\"",
      L"app \"\"\"\" \"\"\"\"\"\" a\"\"b",
      L"app   \t  spaced\targs   ",
      L"app \"unterminated quote",
      L"app trailing\\",
      L"\"app with \\ backslash\\\" next",
      L"app\"quoted\"name rest",
      L"app caf\u00e9 \u65e5\u672c",
      L"app \"a\"b\"c\" d\"e f\"g",
  };
  for (const wchar_t* line : lines) EXPECT_EQ(our_split(line), shell_split(line)) << line;
}

TEST(SplitCommandLine, AgreesWithTheShellOnRandomLines) {
  std::mt19937 random(20261213);
  const wchar_t alphabet[] = {L'a', L'b', L' ', L'\t', L'"', L'\\', L'x', L'\u00e9'};
  for (int round = 0; round < 3000; ++round) {
    std::wstring line = L"app";
    if (round % 3 == 0) line = L"\"my app\\\"";
    int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) line += alphabet[random() % (sizeof alphabet / sizeof alphabet[0])];
    ASSERT_EQ(our_split(line), shell_split(line)) << line;
  }
}

TEST(SplitCommandLine, EmptyLineHasNoElements) {
  int count = -1;
  split_command_line_arguments(L"", &count);
  EXPECT_EQ(count, 0);
}

}  // namespace
