#include "roles/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "roles/child.h"

#include <shellapi.h>

namespace {

// The shell's own split, which reads a program name as msvcrt does.
std::vector<std::wstring> shell_split(const std::wstring& line) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out(arguments, arguments + count);
  LocalFree(arguments);
  return out;
}

// What the child's runtime gets: a new program name, then the typed arguments.
std::wstring child_line(const std::wstring& typed) {
  static wide_buffer<kCommandLineCapacity> line;
  EXPECT_TRUE(build_child_command_line(line, L"C:\\Program Files\\my app.exe", typed.c_str()));
  return line.text;
}

// Every argument after the program name reaches the child as the direct start would have
// split it: the same elements, empty ones and odd quoting included.
void expect_same_arguments(const std::wstring& typed) {
  std::vector<std::wstring> direct = shell_split(typed);
  std::vector<std::wstring> passed = shell_split(child_line(typed));
  ASSERT_FALSE(passed.empty());
  EXPECT_EQ(passed[0], L"C:\\Program Files\\my app.exe") << typed;
  direct.erase(direct.begin());
  passed.erase(passed.begin());
  EXPECT_EQ(passed, direct) << typed;
}

TEST(ChildCommandLine, ArgumentsArriveAsADirectStartSplitsThem) {
  const wchar_t* lines[] = {
      L"app.exe",
      L"app.exe a b c",
      L"\"C:\\Program Files\\app.exe\" x",
      L"C:\\dir\\app.exe \"x y\" z",
      L"app \"C:\\dir with space\\\\\"",
      L"app \"say \\\"hi\\\"\"",
      L"app a\\\\b a\\\\\\\"b a\\\\\\\\\"b\"",
      L"app \"\" x \"\"",  // empty arguments stay
      L"app \"a\"\"b\" \"tab\tx\" \"x\"\"\" \"\"\"y\"",  // doubled quotes, by the runtimes' rule
      L"app \"\"\"\" \"\"\"\"\"\" a\"\"b",
      L"app   \t  spaced\targs   ",
      L"app \"unterminated quote",
      L"app trailing\\",
      L"\"app with \\ backslash\\\" next",
      L"\"quoted\"glued rest",  // the name ends at its closing quote
      L"app\"quoted\"name rest",
      L"app caf\u00e9 \u65e5\u672c",
      L"app \"a\"b\"c\" d\"e f\"g",
      L"app ",
      L"\"\"",
  };
  for (const wchar_t* line : lines) expect_same_arguments(line);
}

TEST(ChildCommandLine, ArgumentsArriveAsADirectStartSplitsThemOnRandomLines) {
  std::mt19937 random(20261213);
  const wchar_t alphabet[] = {L'a', L'b', L' ', L'\t', L'"', L'\\', L'x', L'\u00e9'};
  for (int round = 0; round < 3000; ++round) {
    std::wstring line = L"app";
    if (round % 3 == 0) line = L"\"my app\\\"";
    int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) line += alphabet[random() % (sizeof alphabet / sizeof alphabet[0])];
    expect_same_arguments(line);
    if (HasFailure()) return;
  }
}

TEST(ChildCommandLine, TheTypedTextIsPassedOnUnchanged) {
  struct {
    const wchar_t* typed;
    const wchar_t* arguments;
  } cases[] = {
      {L"app.exe", L""},
      {L"app.exe  \t a  \"b\"\"\" ", L"a  \"b\"\"\" "},
      {L"\"C:\\x y\\app.exe\"rest of it", L"rest of it"},
      {L"\"unterminated name", L""},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_STREQ(arguments_after_program_name(c.typed), c.arguments) << c.typed;
}

// Windows takes at most 32767 characters, the NUL included. The full module name is
// longer than the short one the user typed: the line that fitted may no longer.
TEST(ChildCommandLine, ALineTooLongForWindowsIsRefusedNotCut) {
  const std::wstring name = L"C:\\Program Files\\my app.exe";  // 29 characters with its quotes
  const size_t quoted = name.size() + 2;
  static wide_buffer<kCommandLineCapacity> line;
  for (size_t total : {size_t{32766}, size_t{32767}}) {
    std::wstring typed = L"a.exe " + std::wstring(total - quoted - 1, L'x');
    bool fits = build_child_command_line(line, name.c_str(), typed.c_str());
    EXPECT_EQ(fits, total <= 32766) << total;
    if (fits) {
      EXPECT_EQ(line.length, total);
    }
  }
}

}  // namespace
