#include "builder/pack/unpack_template.h"

#include <gtest/gtest.h>

#include "payload/cache_format.h"
#include "builder/base/sha256.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

const std::map<std::string, std::u16string> kTexts = {
    {"COMPANY", u"Acme"}, {"PRODUCT", u"Road Runner"}, {"VERSION", u"1.4.0.0"},
    {"FILE_VERSION", u"1.4.0.0"}, {"PRODUCT_VERSION", u"1.4"}};

TEST(UnpackTemplate, WhatTheLauncherCanExpandToOneAbsoluteDirectory) {
  struct {
    const char16_t* path_template;
    const char* problem;  // a piece of the reason; "" when usable
  } cases[] = {
      {kDefaultUnpackTemplate, ""},
      {u"{CACHE_DIR}\\{COMPANY}\\{PRODUCT}", ""},
      {u"{cache_dir}\\{Company}\\{product}_{VERSION}", ""},  // names in any case, as the launcher reads them
      {u"{HOME}\\.apps\\{PRODUCT}", ""},
      {u"{TEMP}\\x_{PID}", ""},  // per run: a directory of its own under a shared folder
      {u"C:\\Apps\\{PRODUCT}", ""},
      {u"\\\\server\\share\\{PRODUCT}", ""},
      {u"\\\\server\\share\\x_{PID}", ""},  // per run, in a share
      {u"\\\\see", "a server without a share"},  // every start would fail
      {u"\\\\{PRODUCT}", "a server without a share"},
      {u"\\\\server\\", "level ''"},
      {u"{TEMP}\\x_{PID}_{TIME}_{TIME_US}_{RANDOM}", ""},
      // A run removes only its last level: one above it that differs per run would stay.
      {u"{TEMP}\\app_{PID}\\bin", "must be in its last level"},
      {u"{TEMP}\\{PID}\\x_{RANDOM}", "must be in its last level"},
      {u"C:\\{time_us}\\{PRODUCT}", "must be in its last level"},
      {u"\\\\server\\share_{RANDOM}\\x", "must be in its last level"},
      {u"{TEMP}\\bin\\app_{PID}", ""},
      {u"{TEMP}\\{PRODUCT}\\{PID}", ""},
      {u"", "empty"},
      {u"{TEMP}\\{NOPE}", "unknown variable {NOPE}"},
      {u"{TEMP}\\{PROGRAM}", "{PROGRAM} cannot be used"},
      {u"{TEMP}\\{program_base}", "{PROGRAM_BASE} cannot be used"},
      {u"{PROGRAM_DIR}\\x_{PID}_{TIME_US}_{RANDOM}", ""},  // beside the executable's real path
      {u"{PROGRAM_DIR}\\{COMPANY}\\{PRODUCT}", ""},
      {u"{PROGRAM_DIR}", "a folder of its own"},  // a cache there would sweep beside the program
      {u"{TEMP}\\{PROGRAM_DIR}", "{PROGRAM_DIR} can only begin"},
      {u"x\\{TEMP}", "{TEMP} can only begin"},
      {u"{TEMP}x", "go on with '\\'"},
      {u"{TEMP}\\a}b", "closes no variable"},
      {u"{TEMP}\\{PRODUCT", "never closed"},
      {u"{TEMP}\\{PR{ODUCT}", "never closed"},
      // Per-run values at their longest: 60 times {TIME} is 60 x 19 characters in a run.
      {u"{TEMP}\\x{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}"
       u"{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}"
       u"{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}"
       u"{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}{TIME}",
       "longer than 1024"},
      {u"apps\\{PRODUCT}", "absolute"},
      {u"\\apps", "absolute"},  // the current drive's root: not one place
      {u"C:apps", "absolute"},
      {u"{TEMP}\\a\\\\b", "level ''"},
      {u"{TEMP}\\a\\", "level ''"},
      {u"{TEMP}\\..\\x", "level '..'"},
      {u"{TEMP}\\a:b", "level 'a:b'"},
      {u"{TEMP}\\x?", "level 'x?'"},
      {u"{TEMP}\\NUL", "level 'NUL'"},
      {u"{TEMP}\\dot.", "level 'dot.'"},
      {u"{TEMP}\\{PRODUCT_VERSION}.", "level '1.4.'"},
      // A cache's root is swept: never a place shared with everything else.
      {u"{TEMP}", "a cache needs a folder of its own"},
      {u"{home}", "a cache needs a folder of its own"},
      {u"{CACHE_DIR}", "a cache needs a folder of its own"},
      {u"C:\\", "a cache needs a folder of its own"},
      {u"\\\\server\\share", "a cache needs a folder of its own"},
      {u"\\\\server\\share\\{PRODUCT}", ""},
      {u"{TEMP}\\.", "level '.'"},  // spellings that reduce to a bare root
      {u"{TEMP}\\x\\..", "level '..'"},
  };
  for (const auto& c : cases) {
    std::string problem = unpack_template_problem(c.path_template, kTexts);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "") << printable(std::u16string_view(c.path_template));
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos)
          << printable(std::u16string_view(c.path_template)) << " -> " << problem;
    }
  }
}

TEST(UnpackTemplate, ATextThatIsEmptyOrNoNameIsRefused) {
  auto texts = kTexts;
  texts["COMPANY"] = u"";
  EXPECT_NE(unpack_template_problem(u"{CACHE_DIR}\\{COMPANY}", texts).find("empty for this build"), std::string::npos);
  texts["COMPANY"] = u"A/B";
  EXPECT_NE(unpack_template_problem(u"{CACHE_DIR}\\{COMPANY}", texts).find("'A/B'"), std::string::npos);
}

TEST(UnpackTemplate, ATextsLevelsCountWhereThePerRunValuesMustBe) {
  // A text keeps its levels: a per-run value before its '\' is not in the last one.
  auto texts = kTexts;
  texts["PRODUCT"] = u"Road\\Runner";
  EXPECT_EQ(unpack_template_problem(u"{TEMP}\\{PRODUCT}_{PID}", texts), "");
  EXPECT_NE(unpack_template_problem(u"{TEMP}\\{PID}_{PRODUCT}", texts).find("must be in its last level"),
            std::string::npos);
}

TEST(UnpackTemplate, TheRootVariableNeedsAVariableNameAndAFolderToReplace) {
  struct {
    const char16_t* name;
    const char16_t* path_template;
    const char* problem;  // a piece of the reason; "" when usable
  } cases[] = {
      {u"APP_UNPACK_ROOT", kDefaultUnpackTemplate, ""},
      {u"_root2", u"{CACHE_DIR}\\Acme\\App", ""},
      {u"R", u"{home}\\apps\\{PRODUCT}", ""},
      {u"R", u"{PROGRAM_DIR}\\x_{PID}_{RANDOM}", ""},
      {u"", kDefaultUnpackTemplate, "1 to 64 characters"},
      {u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", kDefaultUnpackTemplate,
       "1 to 64 characters"},  // 65
      {u"2ROOT", kDefaultUnpackTemplate, "not beginning with a digit"},
      {u"APP ROOT", kDefaultUnpackTemplate, "letters, digits and '_'"},
      {u"APP=ROOT", kDefaultUnpackTemplate, "letters, digits and '_'"},
      {u"R", u"C:\\Apps\\{PRODUCT}", "must begin with {TEMP}"},  // nothing to replace
      {u"R", u"\\\\server\\share\\x", "must begin with {TEMP}"},
      // The launcher's own variables, in any case (Windows ignores it in names).
      {u"VELTRA_ONEFILE_DIRECTORY", kDefaultUnpackTemplate, "the launcher's own variables"},
      {u"VELTRA_ONEFILE_PARENT", kDefaultUnpackTemplate, "the launcher's own variables"},
      {u"veltra_onefile_random", kDefaultUnpackTemplate, "the launcher's own variables"},
      {u"VELTRA_ONEFILE_ANYTHING_LATER", kDefaultUnpackTemplate, "the launcher's own variables"},
      {u"Veltra_Original_Argv0", kDefaultUnpackTemplate, "the launcher's own variables"},
      {u"VELTRA_ORIGINAL_ARGV", kDefaultUnpackTemplate, ""},  // not one of them
      {u"VELTRA_ONEFILE", kDefaultUnpackTemplate, ""},
      {u"MY_VELTRA_ONEFILE_ROOT", kDefaultUnpackTemplate, ""},
  };
  for (const auto& c : cases) {
    std::string problem = unpack_root_variable_problem(c.name, c.path_template);
    if (c.problem[0] == '\0') {
      EXPECT_EQ(problem, "") << printable(std::u16string_view(c.name));
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << printable(std::u16string_view(c.name)) << ": " << problem;
    }
  }
}

TEST(UnpackTemplate, CachedWhenItNamesNoPerRunValue) {
  EXPECT_FALSE(unpack_template_is_cached(kDefaultUnpackTemplate));
  EXPECT_FALSE(unpack_template_is_cached(u"{CACHE_DIR}\\x_{time}"));
  EXPECT_FALSE(unpack_template_is_cached(u"{CACHE_DIR}\\x_{Random}"));
  EXPECT_TRUE(unpack_template_is_cached(u"{CACHE_DIR}\\{COMPANY}\\{PRODUCT}"));
  EXPECT_TRUE(unpack_template_is_cached(u"{CACHE_DIR}\\{PRODUCT}_{VERSION}"));
}

TEST(Sha256, KnownDigests) {
  auto hex = [](std::string_view data) {
    std::string out;
    for (uint8_t b : sha256(data)) {
      static const char kHex[] = "0123456789abcdef";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  };
  // FIPS 180-4's examples, and lengths around the one- and two-block tails.
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(hex(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(hex(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
  EXPECT_EQ(hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CacheIdentity, ThirtyTwoHexDigitsThatFollowTheBytesAndTheApplication) {
  std::u16string a = cache_identity("QZY one block", u"app");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, cache_identity("QZY one block", u"app"));
  EXPECT_NE(a, cache_identity("QZY one blocK", u"app"));
  EXPECT_NE(a, cache_identity("QZY one block", u"other"));  // one block, two applications: two folders
}

TEST(BuildIdentity, FollowsTheStubTheBlockAndEveryTextWithNoPartRunningIntoTheNext) {
  const std::u16string texts[] = {u"Company", u"", u"{TEMP}\\app_{PID}"};
  std::u16string a = build_identity("stub", "QZY block", texts, 3);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, build_identity("stub", "QZY block", texts, 3));
  const std::u16string other_template[] = {u"Company", u"", u"{TEMP}\\app_{RANDOM}"};
  const std::u16string moved[] = {u"Compan", u"y", u"{TEMP}\\app_{PID}"};
  struct {
    const char* what;
    std::u16string identity;
  } differing[] = {
      {"another stub (another launcher)", build_identity("stub2", "QZY block", texts, 3)},
      {"another block", build_identity("stub", "QZY blocK", texts, 3)},
      {"another template", build_identity("stub", "QZY block", other_template, 3)},
      {"a character moved from one text to the next", build_identity("stub", "QZY block", moved, 3)},
      {"the stub's end moved into the block", build_identity("stu", "bQZY block", texts, 3)},
      {"one text fewer", build_identity("stub", "QZY block", texts, 2)},
  };
  for (const auto& d : differing) EXPECT_NE(d.identity, a) << d.what;
}

TEST(AppId, TheDefaultFollowsTheOutputNameAndNotTheVersion) {
  std::u16string node = default_app_id(u"Node.js", u"Node.js", u"{CACHE_DIR}\\{PRODUCT}", u"tool.exe");
  EXPECT_EQ(node.size(), 32u);
  EXPECT_EQ(node, default_app_id(u"Node.js", u"Node.js", u"{CACHE_DIR}\\{PRODUCT}", u"tool.exe"));
  EXPECT_EQ(node, default_app_id(u"Node.js", u"Node.js", u"{CACHE_DIR}\\{PRODUCT}", u"TOOL.EXE"));
  EXPECT_NE(node, default_app_id(u"Node.js", u"Node.js", u"{CACHE_DIR}\\{PRODUCT}", u"other.exe"));
  EXPECT_NE(node, default_app_id(u"Node.js", u"Node.js", u"{CACHE_DIR}\\{COMPANY}", u"tool.exe"));
  // No field runs into the next.
  EXPECT_NE(default_app_id(u"ab", u"c", u"t", u"o.exe"), default_app_id(u"a", u"bc", u"t", u"o.exe"));
}

TEST(AppId, WhatAGivenIdMayHold) {
  struct {
    const char16_t* id;
    bool usable;
  } cases[] = {
      {u"com.example.tool-2_x", true},
      {u"", false},
      {u"with space", false},
      {u"sl\\ash", false},
      {u"\u00e9t\u00e9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app_id_problem(c.id).empty(), c.usable) << printable(std::u16string_view(c.id));
  EXPECT_EQ(app_id_problem(std::u16string(kLongestAppId, u'a')), "");
  EXPECT_NE(app_id_problem(std::u16string(kLongestAppId + 1, u'a')), "");
}

TEST(CacheEntries, TheLaunchersOwnNamesAndWhatFoldsToThemAreRefused) {
  struct {
    const char16_t* name;
    bool refused;
  } cases[] = {
      {u".onefile-cache", true},
      {u".ONEFILE-Cache", true},
      {u".onef\u0131le-cache", true},  // dotless i folds to I, as Windows compares names
      {u".onefile-fill", true},
      {u".onefile-repair\\0", true},  // anything under a private folder
      {u".onefile-lock", true},
      {u"sub\\.onefile-cache", false},  // only the folder's own level is the launcher's
      {u".onefile-cache.txt", false},
      {u"a.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!cache_entry_problem(c.name).empty(), c.refused) << printable(std::u16string_view(c.name));
  }
}

TEST(CacheEntries, TheRecordMustFitWhatTheLauncherReadsBack) {
  // Entries of 1000-unit names: each adds 2010 bytes to a head of 8 + 2 + 2 * 4 + 4.
  size_t fit = (kCacheRecordLimit - cache_record_head_size(4)) / cache_record_entry_size(1000);
  EXPECT_EQ(cache_record_problem(std::vector<size_t>(fit, 1000), 4), "");
  EXPECT_NE(cache_record_problem(std::vector<size_t>(fit + 1, 1000), 4), "");
}

}  // namespace
}  // namespace onefile

namespace onefile {
namespace {

// {COMPANY} and {PRODUCT} as folder names: what Windows would refuse or change is made
// usable, and a text that is a good level (or good levels) already stays exactly as it is,
// so templates that worked before expand as they did.
TEST(PathSafeText, MakesEveryTextAUsableLevel) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"Acme", u"Acme"},
      {u"Road Runner 2.0", u"Road Runner 2.0"},
      {u"\u00C9diteur \U0001D11E", u"\u00C9diteur \U0001D11E"},
      {u"Acme\\Tools", u"Acme\\Tools"},  // two good levels, as before
      {u"Acme Inc.", u"Acme Inc"},
      {u"Trailing. . ", u"Trailing"},
      {u"...", u"_"},
      {u"..", u"_"},
      {u" ", u"_"},
      {u"AC/DC: \"Live\" <1|2>?*", u"AC_DC_ _Live_ _1_2___"},
      {u"Acme\\", u"Acme\\_"},
      {u"\\Acme", u"_\\Acme"},
      {u"CON", u"_CON"},
      {u"nul.txt", u"_nul.txt"},
      {u"Com1", u"_Com1"},
      {u"LPT\u00B9", u"_LPT\u00B9"},
      {u"CONOUT$", u"_CONOUT$"},
      {u"Console", u"Console"},
      {u"CON.", u"_CON"},
      {std::u16string(300, u'x'), std::u16string(255, u'x')},
      // Cut at 255 units: not between the halves of a pair, nor before a dot that stays.
      {std::u16string(254, u'x') + u"\U0001D11Ey", std::u16string(254, u'x')},
      {std::u16string(254, u'x') + u". y", std::u16string(254, u'x')},
  };
  for (const auto& [given, safe] : cases) {
    EXPECT_EQ(path_safe_text(given), safe) << printable(given);
    EXPECT_EQ(unpack_template_problem(u"{CACHE_DIR}\\{COMPANY}", {{"COMPANY", path_safe_text(given)}}), "")
        << printable(given);
    EXPECT_EQ(path_safe_text(path_safe_text(given)), path_safe_text(given)) << printable(given);
  }
}

}  // namespace
}  // namespace onefile
