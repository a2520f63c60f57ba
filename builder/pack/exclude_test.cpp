#include "builder/pack/exclude.h"

#include <gtest/gtest.h>

#include "builder/base/error.h"

namespace onefile {
namespace {

TEST(Exclude, MatchesLikeGitignore) {
  struct {
    const char* pattern;
    const char16_t* path;  // relative to --dir, as the walk names it
    bool folder;
    bool excluded;
  } cases[] = {
      // No separator: a name at any depth.
      {"*.pdb", u"app.pdb", false, true},
      {"*.pdb", u"bin\\deep\\app.pdb", false, true},
      {"*.pdb", u"app.pdb.txt", false, false},
      {"cache", u"a\\cache", true, true},  // files and folders alike
      {"cache", u"a\\cache", false, true},
      {"cache", u"a\\cache2", false, false},
      {"?.log", u"a.log", false, true},
      {"?.log", u"ab.log", false, false},
      {"*", u"anything\\at\\all", false, true},
      // A separator before the end anchors it at --dir.
      {"docs/*.md", u"docs\\a.md", false, true},
      {"docs/*.md", u"x\\docs\\a.md", false, false},
      {"docs/*.md", u"docs\\sub\\a.md", false, false},  // '*' does not cross a separator
      {"/readme.txt", u"readme.txt", false, true},  // a leading one only anchors
      {"/readme.txt", u"a\\readme.txt", false, false},
      {"docs\\*.md", u"docs\\a.md", false, true},  // '\' separates as '/' does
      // '**' crosses separators.
      {"**/test", u"test", true, true},
      {"**/test", u"a\\b\\test", true, true},
      {"a/**/b.txt", u"a\\b.txt", false, true},
      {"a/**/b.txt", u"a\\x\\y\\b.txt", false, true},
      {"a/**/b.txt", u"c\\a\\x\\b.txt", false, false},
      {"a/**", u"a\\x\\y", false, true},
      {"a/**", u"a", true, false},  // what is inside, not the folder
      // A trailing separator: folders only.
      {"build/", u"build", true, true},
      {"build/", u"x\\build", true, true},
      {"build/", u"build", false, false},
      {"out/logs/", u"out\\logs", true, true},
      {"out/logs/", u"a\\out\\logs", true, false},
      // Letter case is ignored, as Windows compares names (Unicode's mappings).
      {"*.PDB", u"App.pdb", false, true},
      {"\xC3\xA9t\xC3\xA9/", u"\u00C9T\u00C9", true, true},
  };
  for (const auto& c : cases) {
    exclude_list list;
    list.add(c.pattern);
    EXPECT_EQ(list.match(c.path, c.folder) != nullptr, c.excluded) << c.pattern << " " << (c.folder ? "folder" : "file");
  }
}

TEST(Exclude, RefusesPatternsThatCouldMatchNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "needs a pattern"},
      {"/", "needs a pattern"},
      {"\\\\", "needs a pattern"},
      {"!keep.txt", "no negated pattern"},
      {"a//b", "without empty, '.' or '..' levels"},
      {"../outside", "without empty, '.' or '..' levels"},
      {"./here", "without empty, '.' or '..' levels"},
      {"C:/app/*.pdb", "a character no name under --dir can have"},
      {"a|b", "a character no name under --dir can have"},
      {"tab\there", "a character no name under --dir can have"},
      {"bad\xFF", "valid UTF-8"},
  };
  for (const auto& [pattern, reason] : cases) {
    exclude_list list;
    try {
      list.add(pattern);
      ADD_FAILURE() << pattern << " was taken";
    } catch (const usage_error& e) {
      std::string message = e.what();
      EXPECT_EQ(message.rfind("--exclude ", 0), 0u) << message;
      EXPECT_NE(message.find(reason), std::string::npos) << message;
    }
  }
}

// The main module and run mode's program are checked with the folders above them: leaving
// out a folder leaves out what is in it.
TEST(Exclude, MatchWithFoldersSeesTheFoldersAbove) {
  exclude_list list;
  list.add("tools/");
  list.add("*.dll");
  EXPECT_EQ(*list.match_with_folders(u"tools\\bin\\app.exe", false), "tools/");
  EXPECT_EQ(*list.match_with_folders(u"bin\\main.dll", false), "*.dll");
  EXPECT_EQ(list.match_with_folders(u"bin\\app.exe", false), nullptr);
  EXPECT_EQ(list.match_with_folders(u"tools", false), nullptr);  // a file of that name stays
  EXPECT_EQ(list.unused(), (std::vector<std::string>{"tools/", "*.dll"}));
  EXPECT_NE(list.match(u"x.dll", false), nullptr);
  EXPECT_EQ(list.unused(), (std::vector<std::string>{"tools/"}));
}

}  // namespace
}  // namespace onefile
