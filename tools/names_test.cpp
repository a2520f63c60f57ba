/*
 * Table-driven tests for the name rules: refused components and full names, accepted near-misses,
 * case folding across scripts, and collision detection. Each refusal is matched by a fragment of
 * its message rather than by the full text, so wording around the key part may change. Collision
 * cases add names in order to a fresh name_collisions and record the first clash along with the
 * earlier spelling it reports.
 */
#include "tools/names.h"

#include <gtest/gtest.h>

#include "tools/utf.h"

namespace onefile {
namespace {

// reason only needs to appear somewhere in the returned message.
struct refused {
  std::u16string name;
  const char* reason;  // a piece of the message
};

TEST(Names, RefusesWhatWindowsCannotHold) {
  // The cases cover each forbidden ASCII character, control characters, a trailing dot or space,
  // device names in any case with extensions or a space before the dot, a superscript digit, and
  // lone surrogates of both kinds.
  const refused cases[] = {
      {u"", "empty"},
      {u".", "'.' and '..'"},
      {u"..", "'.' and '..'"},
      {u"a<b", "'<'"},
      {u"a>b", "'>'"},
      {u"c:x", "':'"},
      {u"say\"hi\"", "'\"'"},
      {u"a/b", "'/'"},
      {u"a|b", "'|'"},
      {u"what?", "'?'"},
      {u"*.dll", "'*'"},
      {u"a\\b", "separator"},
      {u"tab\there", "U+0009"},
      {u"nul\u0001", "U+0001"},
      {u"x\u001F", "U+001F"},
      {u"trailing.", "dot or space"},
      {u"trailing ", "dot or space"},
      {u"CON", "device"},
      {u"con", "device"},
      {u"Prn.txt", "device"},
      {u"aux.tar.gz", "device"},
      {u"nul.txt", "device"},
      {u"NUL .txt", "device"},
      {u"COM1", "device"},
      {u"com9.log", "device"},
      {u"LPT1", "device"},
      {u"lpt9.dat", "device"},
      {u"COM\u00B9", "device"},
      {std::u16string(1, char16_t{0xDC00}), "surrogate"},
      {u"a" + std::u16string(1, char16_t{0xD800}) + u"b", "surrogate"},
  };
  for (const refused& c : cases) {
    std::string problem = component_problem(c.name);
    EXPECT_NE(problem.find(c.reason), std::string::npos) << printable(c.name) << ": " << problem;
  }
}

TEST(Names, AcceptsOrdinaryNames) {
  // Near-misses that must pass: longer or shorter device-like names, a leading dot, doubled inner
  // dots, and a supplementary character written as a valid surrogate pair.
  const std::u16string cases[] = {
      u"app.dll",     u".hidden",
      u"a b",         u"CONFIG",
      u"console.txt", u"nul_device",
      u"COM10",       u"LPT0",
      u"COM",         u"\u00E9t\u00E9.txt",
      u"\U0001D11E",  u"a.b.c",
      u"x..y",        u"[brackets] & (parens) #1 %20 ~$",
  };
  for (const std::u16string& c : cases) EXPECT_EQ(component_problem(c), "") << printable(c);
}

TEST(Names, ChecksEveryComponentAndTheLength) {
  // A backslash separates components, so each of a, b and c.dat is checked on its own.
  EXPECT_EQ(entry_name_problem(u"a\\b\\c.dat"), "");
  // Leading, doubled and trailing separators each give an empty component; a drive prefix is
  // refused for its colon.
  const refused cases[] = {
      {u"\\absolute", "empty"},    {u"a\\\\b", "empty"},
      {u"a\\", "empty"},           {u"C:\\Windows", "':'"},
      {u"a\\..\\..\\b", "'..'"},   {u"a\\.\\b", "'.'"},
      {u"sub\\nul.txt", "device"}, {u"a\\dir.\\b", "dot or space"},
  };
  for (const refused& c : cases) {
    std::string problem = entry_name_problem(c.name);
    EXPECT_NE(problem.find(c.reason), std::string::npos) << printable(c.name) << ": " << problem;
  }
  // With its terminator a name must fit 1024 units.
  std::u16string longest = u"d\\" + std::u16string(1021, u'x');
  EXPECT_EQ(longest.size(), 1023u);
  EXPECT_EQ(entry_name_problem(longest), "");
  // One more unit is refused, and the message names the 1023-unit limit.
  EXPECT_NE(entry_name_problem(longest + u"x").find("1023"), std::string::npos);
}

TEST(Names, FoldsCaseAsWindowsCompares) {
  EXPECT_EQ(fold_case(u"Data\\a.txt"), fold_case(u"DATA\\A.TXT"));
  EXPECT_EQ(fold_case(u"\u00E9t\u00E9"), u"\u00C9T\u00C9");
  // ÿ folds to a capital outside Latin-1.
  EXPECT_EQ(fold_case(u"\u00FF"), u"\u0178");
  EXPECT_EQ(fold_case(u"\u0142\u017E"), u"\u0141\u017D");              // Latin Extended-A, both pairings
  EXPECT_EQ(fold_case(u"\u03C9\u03C2\u03AC"), u"\u03A9\u03A3\u0386");  // Greek, final sigma
  EXPECT_EQ(fold_case(u"\u0444\u0451"), u"\u0424\u0401");              // Cyrillic
  EXPECT_EQ(fold_case(u"\uFF41"), u"\uFF21");                          // fullwidth
  // × (0xD7) lies below the shifted range and ÷ (0xF7) is excluded from it, so both stay
  // unchanged.
  EXPECT_EQ(fold_case(u"\u00F7\u00D7"), u"\u00F7\u00D7");              // signs stay
}

struct collision_case {
  std::vector<std::u16string> names;
  // Only the first clash is checked, since the loop stops adding names once one clashes.
  int collides_at;         // index of the name that collides, -1 for none
  std::u16string earlier;  // the name it collides with
};

TEST(Names, FindsNamesThatMeetOnWindows) {
  // Names that merely share a prefix or differ by an extension never clash, because only whole
  // folded names and whole folder prefixes are compared.
  const collision_case cases[] = {
      {{u"Data\\a.txt", u"data\\A.TXT"}, 1, u"Data\\a.txt"},
      {{u"app.dll", u"APP.DLL"}, 1, u"app.dll"},
      {{u"a", u"A\\b"}, 1, u"a"},     // a file where a folder is needed
      {{u"A\\b", u"a"}, 1, u"A\\b"},  // a folder where a file is needed
      {{u"x\\A\\b", u"x\\a"}, 1, u"x\\A\\b"},
      {{u"\u00E9.txt", u"\u00C9.TXT"}, 1, u"\u00E9.txt"},
      {{u"a\\b", u"a\\c", u"A\\d"}, -1, u""},  // one folder, spelled two ways, is fine
      {{u"ab", u"a\\b", u"a.b"}, -1, u""},
      {{u"a", u"a.txt", u"a b"}, -1, u""},
  };
  for (const collision_case& c : cases) {
    name_collisions collisions;
    int found = -1;
    std::u16string earlier;
    // The loop stops at the first clash; earlier stays empty when nothing clashes.
    for (size_t i = 0; i < c.names.size() && found < 0; ++i) {
      if (std::optional<std::u16string> hit = collisions.add(c.names[i])) {
        found = static_cast<int>(i);
        earlier = *hit;
      }
    }
    EXPECT_EQ(found, c.collides_at) << printable(c.names[0]) << ", " << printable(c.names[1]);
    EXPECT_EQ(earlier, c.earlier) << printable(c.names[0]);
  }
}

}  // namespace
}  // namespace onefile
