#include "platform/system_text.h"

#include <gtest/gtest.h>

#include <cwchar>

namespace {

TEST(SystemText, InsertsAreFilledWithTheNameOrDroppedCleanly) {
  struct {
    const wchar_t* text;  // as FormatMessage gives it with inserts ignored
    const wchar_t* name;
    const wchar_t* shown;
  } cases[] = {
      {L"Bad EXE format for %1.\r\n", L"app.dll", L"Bad EXE format for app.dll."},  // Wine's 193
      {L"Bad EXE format for %1.\r\n", nullptr, L"Bad EXE format for."},
      {L"%1 is not a valid Win32 application.\r\n", L"bin\\tool.exe", L"bin\\tool.exe is not a valid Win32 application."},
      {L"%1 is not a valid Win32 application.\r\n", nullptr, L"Is not a valid Win32 application."},
      {L"The operating system cannot run %1.", L"a.exe", L"The operating system cannot run a.exe."},
      {L"Cannot run %1 in Win32 mode.", nullptr, L"Cannot run in Win32 mode."},
      {L"Insert %1!s! now", L"x", L"Insert x now"},  // an insert with its format
      // Only %1 names the file; %10 is another insert, not %1 and a 0.
      {L"Message 0x%1 not found in file %2.", L"m", L"Message 0xm not found in file."},
      {L"%10 and %1", L"n", L"And n"},
      {L"File not found.\r\n", L"a.exe", L"File not found."},
      {L"100% sure, %0 and %", nullptr, L"100% sure, %0 and %"},  // no insert: kept as it is
      {L"", L"a.exe", L""},
  };
  for (const auto& c : cases) {
    wchar_t buffer[128];
    wide_span out{buffer, 128, 0};
    out.clear();
    out.try_append(L"[");
    ASSERT_TRUE(append_system_text(out, c.text, std::wcslen(c.text), c.name)) << c.text;
    EXPECT_STREQ(buffer + 1, c.shown) << c.text;
  }
  // A text longer than the room left: what fits, and false.
  wchar_t small[8];
  wide_span out{small, 8, 0};
  out.clear();
  EXPECT_FALSE(append_system_text(out, L"%1 is bad", 9, L"abcdef"));
  EXPECT_STREQ(small, L"abcdef ");
}

}  // namespace
