#include "builder/base/utf.h"

#include <gtest/gtest.h>

namespace onefile {
namespace {

struct conversion {
  const char* utf8;
  std::u16string utf16;
};

TEST(Utf, ConvertsBothWays) {
  const conversion cases[] = {
      {"", u""},
      {"plain.dll", u"plain.dll"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},        // two-byte forms
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},  // three-byte forms
      {"\xF0\x9D\x84\x9E", u"\U0001D11E"},            // four bytes: a surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},            // the last code point
      {"\xEF\xBF\xBF", u"\uFFFF"},
  };
  for (const conversion& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16_to_utf8(c.utf16), std::string(c.utf8)) << c.utf8;
  }
}

TEST(Utf, RefusesMalformedUtf8) {
  const char* cases[] = {
      "\x80",              // stray continuation byte
      "a\xC3",             // cut short
      "\xE2\x82",          // cut short
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // a surrogate encoded on its own
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",
      "ok\xC3(",  // continuation byte missing mid-string
  };
  for (const char* c : cases) EXPECT_FALSE(utf8_to_utf16(c)) << printable(c);
}

TEST(Utf, RefusesUnpairedSurrogates) {
  EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t{0xD800})));
  EXPECT_FALSE(utf16_to_utf8(u"a" + std::u16string(1, char16_t{0xDC00})));
  EXPECT_FALSE(utf16_to_utf8(std::u16string{char16_t{0xDC00}, char16_t{0xD800}}));
}

TEST(Utf, PrintableEscapesWhatATerminalWouldMangle) {
  EXPECT_EQ(printable(std::string("caf\xC3\xA9")), "caf\xC3\xA9");
  EXPECT_EQ(printable(std::string("bad\xFFname")), "bad\\xFFname");
  EXPECT_EQ(printable(std::string("line\nbreak")), "line\\x0Abreak");
  EXPECT_EQ(printable(u"a\u00E9"), "a\xC3\xA9");
  EXPECT_EQ(printable(u"x" + std::u16string(1, char16_t{0xD834})), "x\\uD834");
}

}  // namespace
}  // namespace onefile
