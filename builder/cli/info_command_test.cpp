#include <gtest/gtest.h>

#include "builder/cli/cli_test_support.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

TEST(Cli, ListShowsWhatItReadBeforeDamage) {
  temp_dir work;
  bytes stream;
  testing::append_record(stream, u"main.dll", pattern(10));
  testing::append_record(stream, u"second", pattern(20));
  stream.resize(stream.size() - 5);
  bytes block = testing::wrap_block(testing::compress_frame(stream));
  write_file(work.file("cut.blk"), block.data(), block.size());
  cli_result result = run({"list", work.file("cut.blk")});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out, "10  main.dll\n20  second\n2 entries, 30 bytes\n");
  EXPECT_NE(result.err.find("5 bytes short inside entry 2 (second)"), std::string::npos) << result.err;
}

// A hostile block cannot disguise its names: what would reorder or hide text is shown
// escaped (U+202E would show "evil\u202Etxt.exe" as "evilexe.txt"), in the listing and in
// the error about a name the launcher refuses (control characters).
TEST(Cli, ListShowsControlAndBidiCharactersEscaped) {
  temp_dir work;
  bytes stream;
  testing::append_record(stream, u"main.dll", pattern(1));
  testing::append_record(stream, u"evil\u202Etxt.exe", pattern(2));
  testing::append_record(stream, u"a\u0085b\u009Bc\u2066d\u200Fe", pattern(3));
  testing::append_record(stream, u"caf\u00E9 \u65E5", pattern(5));
  testing::append_record(stream, u"tab\tnew\nline\u001B[31m", pattern(4));
  testing::append_end_marker(stream);
  bytes block = testing::wrap_block(testing::compress_frame(stream));
  write_file(work.file("b.blk"), block.data(), block.size());
  cli_result result = run({"list", work.file("b.blk")});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out,
            "1  main.dll\n"
            "2  evil\\u202Etxt.exe\n"
            "3  a\\u0085b\\u009Bc\\u2066d\\u200Fe\n"
            "5  caf\xC3\xA9 \xE6\x97\xA5\n"
            "4 entries, 11 bytes\n");
  EXPECT_NE(result.err.find("entry 5 \"tab\\x09new\\x0Aline\\x1B[31m\": control character"), std::string::npos)
      << result.err;
}

// A text `list` shows between quotes has its own quotes escaped: the argument a" "b is one
// argument, and must not read as two ("a" "b"); the same for a name the launcher refuses.
TEST(Cli, ListEscapesQuotesInsideQuotedTexts) {
  temp_dir work;
  bytes settings;
  for (const char16_t* text : {u"onefile-run-settings-v1", u"program", u"say \"hi\".exe", u"arg", u"a\" \"b",
                               u"env", u"X=\"1\"", u"workdir", u"inherit", u"subsystem", u"console", u""}) {
    for (const char16_t* c = text; *c != 0; ++c) testing::append_u16(settings, *c);
    testing::append_u16(settings, 0);
  }
  bytes run_mode;
  testing::append_record(run_mode, u"onefile-run.dll", pattern(4));
  testing::append_record(run_mode, u"onefile-run.settings", settings);
  testing::append_end_marker(run_mode);
  bytes bad_name;
  testing::append_record(bad_name, u"main.dll", pattern(1));
  testing::append_record(bad_name, u"a\"b", pattern(2));
  testing::append_end_marker(bad_name);
  for (const auto& [name, stream] : {std::pair{"run.blk", run_mode}, std::pair{"bad.blk", bad_name}}) {
    bytes block = testing::wrap_block(testing::compress_frame(stream));
    write_file(work.file(name), block.data(), block.size());
  }
  cli_result listed = run({"list", work.file("run.blk")});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("run mode:\n"
                            "  program    \"say \\x22hi\\x22.exe\"\n"
                            "  argument   \"a\\x22 \\x22b\"\n"
                            "  variable   \"X=\\x221\\x22\"\n"),
            std::string::npos)
      << listed.out;
  cli_result refused = run({"list", work.file("bad.blk")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("entry 2 \"a\\x22b\": "), std::string::npos) << refused.err;
}


}  // namespace
}  // namespace onefile
