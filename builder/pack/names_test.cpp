#include "builder/pack/names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "builder/testing/test_support.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

struct refused {
  std::u16string name;
  const char* reason;  // a piece of the message
};

TEST(Names, RefusesWhatWindowsCannotHold) {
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
      {u"LPT0", "device"},
      {std::u16string(1, char16_t{0xDC00}), "surrogate"},
      {u"a" + std::u16string(1, char16_t{0xD800}) + u"b", "surrogate"},
  };
  for (const refused& c : cases) {
    std::string problem = component_problem(c.name);
    EXPECT_NE(problem.find(c.reason), std::string::npos) << printable(c.name) << ": " << problem;
  }
}

TEST(Names, AcceptsOrdinaryNames) {
  const std::u16string cases[] = {
      u"app.dll",     u".hidden",
      u"a b",         u"CONFIG",
      u"console.txt", u"nul_device",
      u"COM10",       u"LPT10",
      u"COM",         u"\u00E9t\u00E9.txt",
      u"\U0001D11E",  u"a.b.c",
      u"x..y",        u"[brackets] & (parens) #1 %20 ~$",
  };
  for (const std::u16string& c : cases) EXPECT_EQ(component_problem(c), "") << printable(c);
}

TEST(Names, ChecksEveryComponentAndTheLength) {
  EXPECT_EQ(entry_name_problem(u"a\\b\\c.dat"), "");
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
  for (size_t i = 200; i < longest.size(); i += 201) longest[i] = u'\\';
  EXPECT_EQ(longest.size(), 1023u);
  EXPECT_EQ(entry_name_problem(longest), "");
  EXPECT_NE(entry_name_problem(longest + u"x").find("1023"), std::string::npos);
}

TEST(Names, FoldsCaseAsWindowsCompares) {
  EXPECT_EQ(fold_case(u"Data\\a.txt"), fold_case(u"DATA\\A.TXT"));
  EXPECT_EQ(fold_case(u"\u00E9t\u00E9"), u"\u00C9T\u00C9");
  EXPECT_EQ(fold_case(u"\u00FF"), u"\u0178");
  EXPECT_EQ(fold_case(u"\u0142\u017E"), u"\u0141\u017D");              // Latin Extended-A, both pairings
  EXPECT_EQ(fold_case(u"\u03C9\u03C2\u03AC"), u"\u03A9\u03A3\u0386");  // Greek, final sigma
  EXPECT_EQ(fold_case(u"\u0444\u0451"), u"\u0424\u0401");              // Cyrillic
  EXPECT_EQ(fold_case(u"\uFF41"), u"\uFF21");                          // fullwidth
  EXPECT_EQ(fold_case(u"\u00F7\u00D7"), u"\u00F7\u00D7");              // signs stay
  // Letters the hand-written folding used to miss: Latin Extended-B, IPA, Georgian,
  // Cherokee, Glagolitic, Cyrillic Extended-B, Latin Extended-D.
  EXPECT_EQ(fold_case(u"\u01A1\u0253\u10D0\uAB70\u2C30\uA641\uA723"),
            u"\u01A0\u0181\u1C90\u13A0\u2C00\uA640\uA722");
  EXPECT_EQ(fold_case(u"\U0001D11E"), u"\U0001D11E");  // surrogates are units of their own
}

// Wine's own upper-casing of every BMP unit (from tests/tools/upcase_table.cpp run under
// Wine; ctest names it in ONEFILE_UPCASE_TABLE) against the builder's: every pair Wine
// takes as one file, the builder takes as one too, and where Wine upper-cases a unit the
// builder does the same.
TEST(Names, FoldingCoversWinesOverTheWholeBmp) {
  const char* program = std::getenv("ONEFILE_UPCASE_TABLE");
  if (program == nullptr || *program == '\0') GTEST_SKIP() << "ONEFILE_UPCASE_TABLE is not set (ctest sets it)";
  temp_dir work;
  std::string table_path = work.file("upcase.bin");
  std::string windows_path = "Z:" + table_path;
  for (char& c : windows_path) {
    if (c == '/') c = '\\';
  }
  testing::cli_result ran =
      testing::run_process({ONEFILE_SOURCE_DIR "/tests/wine-run", program, windows_path});
  ASSERT_EQ(ran.code, 0) << ran.out;
  bytes table = read_file(table_path);
  ASSERT_EQ(table.size(), 2u * 65536);
  size_t wine_pairs = 0, builder_only = 0;
  for (unsigned c = 0; c < 65536; ++c) {
    char16_t unit = static_cast<char16_t>(c);
    char16_t wine = static_cast<char16_t>(table[2 * c] | table[2 * c + 1] << 8);
    if (wine != unit) {
      ++wine_pairs;
      EXPECT_EQ(fold_unit(unit), wine) << "U+" << std::hex << c;
      EXPECT_EQ(fold_unit(unit), fold_unit(wine)) << "U+" << std::hex << c;
    } else if (fold_unit(unit) != unit) {
      ++builder_only;  // Windows folds these (final sigma, dotless i, long s, ...); Wine does not
    }
  }
  EXPECT_GT(wine_pairs, 1000u);
  std::printf("Wine upper-cases %zu BMP units, all as the builder does; the builder also folds %zu more\n",
              wine_pairs, builder_only);
}

struct collision_case {
  std::vector<std::u16string> names;
  int collides_at;         // index of the name that collides, -1 for none
  std::u16string earlier;  // the name it collides with
};

TEST(Names, FindsNamesThatMeetOnWindows) {
  const collision_case cases[] = {
      {{u"Data\\a.txt", u"data\\A.TXT"}, 1, u"Data\\a.txt"},
      {{u"app.dll", u"APP.DLL"}, 1, u"app.dll"},
      {{u"a", u"A\\b"}, 1, u"a"},     // a file where a folder is needed
      {{u"A\\b", u"a"}, 1, u"A\\b"},  // a folder where a file is needed
      {{u"x\\A\\b", u"x\\a"}, 1, u"x\\A\\b"},
      {{u"\u00E9.txt", u"\u00C9.TXT"}, 1, u"\u00E9.txt"},
      {{u"\u01A0.txt", u"\u01A1.txt"}, 1, u"\u01A0.txt"},  // Latin Extended-B
      {{u"\u03C3", u"\u03C2"}, 1, u"\u03C3"},              // two sigmas, one upper case
      {{u"s", u"\u017F"}, 1, u"s"},                        // long s: one file on Windows
      {{u"\u10D0", u"\u1C90"}, 1, u"\u10D0"},              // Georgian and its Mtavruli
      {{u"a\\b", u"a\\c", u"A\\d"}, -1, u""},  // one folder, spelled two ways, is fine
      {{u"ab", u"a\\b", u"a.b"}, -1, u""},
      {{u"a", u"a.txt", u"a b"}, -1, u""},
  };
  for (const collision_case& c : cases) {
    name_collisions collisions;
    int found = -1;
    std::u16string earlier;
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
