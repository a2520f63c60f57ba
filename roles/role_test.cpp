#include "roles/role.h"

#include <gtest/gtest.h>

#include "roles/child.h"

namespace {

TEST(ParentMarker, OnlyDigitsWithinTheSigned32BitRange) {
  struct {
    const wchar_t* text;
    bool accepted;
    long pid;
  } cases[] = {
      {L"4242", true, 4242},
      {L"0", true, 0},
      {L"2147483647", true, 2147483647},
      {L"2147483648", false, 0},  // one beyond the range
      {L"99999999999999999999999", false, 0},
      {L"", false, 0},
      {L"123abc", false, 0},
      {L" 1", false, 0},
      {L"1 ", false, 0},
      {L"+1", false, 0},
      {L"-1", false, 0},
      {L"0x10", false, 0},
      {L"\x0661", false, 0},  // an Arabic-Indic digit is not what "%ld" writes
  };
  for (const auto& c : cases) {
    long pid = -7;
    EXPECT_EQ(parse_parent_marker(c.text, &pid), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(pid, c.pid) << c.text;
    }
  }
  long pid = 0;
  EXPECT_FALSE(parse_parent_marker(nullptr, &pid));
}

TEST(QuoteArgument, BackslashAndQuoteRules) {
  struct {
    const wchar_t* argument;
    const wchar_t* sent;
  } cases[] = {
      {L"a", L"a"},
      {L"x y", L"\"x y\""},
      {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\\b", L"a\\\\b"},  // no special character: unchanged
      {L"", L"\"\""},          // must still arrive as an (empty) argument
      {L"tab\there", L"\"tab\there\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},  // 2 backslashes before a quote become 5
      {L"\\\\server\\share x\\", L"\"\\\\server\\share x\\\\\""},
  };
  for (const auto& c : cases) {
    static wide_buffer<kCommandLineCapacity> line;
    line.clear();
    quote_argument(line, c.argument);
    EXPECT_STREQ(line.text, c.sent) << c.argument;
  }
}

}  // namespace
