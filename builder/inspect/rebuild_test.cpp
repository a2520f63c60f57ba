#include "builder/inspect/rebuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builder/base/files.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

using testing::cli_result;
using testing::make_file;
using testing::run;

TEST(Rebuild, AWordIsQuotedOnlyAsMuchAsAShellNeeds) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"rebuilt/files", "rebuilt/files"},
      {u"A=1,b:c@d%e+f", "A=1,b:c@d%e+f"},
      {u"", "''"},
      {u"My App", "'My App'"},
      {u"it's", "'it'\\''s'"},
      {u"$HOME `x` \\ \"q\" *", "'$HOME `x` \\ \"q\" *'"},
      {u"{CACHE_DIR}\\Me", "'{CACHE_DIR}\\Me'"},
      {u"\u00e9t\u00e9", "'\xC3\xA9t\xC3\xA9'"},
      // Characters that would change how the line looks are octal escapes of their bytes.
      {u"a\u0007b", "$'a\\007b'"},
      {u"rtl\u202Eexe.txt", "$'rtl\\342\\200\\256exe.txt'"},
      {u"c1\u0085 it's \\", "$'c1\\302\\205 it\\'s \\\\'"},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(shell_word(text), word) << word;
  EXPECT_EQ(shell_word(u"lone \xD800 high"), std::nullopt);
}

// What `info` says to run makes the same executable again, byte for byte: each row builds
// one, runs the two lines of its rebuild section in a shell and compares.
TEST(Rebuild, InfoTellsTheCommandsThatMakeTheSameExecutable) {
  temp_dir work;
  // The lines name the program as a user has it, on the PATH.
  ASSERT_EQ(mkdir(work.file("bin").c_str(), 0755), 0);
  ASSERT_EQ(symlink(ONEFILE_PACK_PROGRAM, work.file("bin/onefile-pack").c_str()), 0);
  make_file(work.file("main/app.dll"), testing::minimal_pe(0x8664, true, {"run_code"}));
  make_file(work.file("main/data/x.txt"), testing::text_bytes("x"));
  make_file(work.file("alone/app.dll"), testing::minimal_pe(0x8664, true, {"run_code"}));
  // Streams cut into frames of another size, and one longer than a default frame in one.
  make_file(work.file("framed/app.dll"), testing::minimal_pe(0x8664, true, {"run_code"}));
  make_file(work.file("framed/data.bin"), testing::pattern(20000, 3));
  make_file(work.file("long/app.dll"), testing::minimal_pe(0x8664, true, {"run_code"}));
  make_file(work.file("long/data.bin"), testing::pattern((32 << 20) + 4096, 4));
  make_file(work.file("app.ico"), read_file(std::string(ONEFILE_SOURCE_DIR) + "/fuzz/corpus/icon/two-bitmaps"));
  // Programs for run mode: a plain one, one with version texts and a manifest's level, and
  // one with an icon and texts (an executable built here).
  make_file(work.file("plain/bin/tool.exe"), testing::importing_pe(false, {"KERNEL32.dll"}));
  make_file(work.file("texts/tiny32.exe"),
            read_file(std::string(ONEFILE_SOURCE_DIR) + "/fuzz/corpus/program_resources/pe32-version-and-manifest"));
  ASSERT_EQ(mkdir(work.file("iconic").c_str(), 0755), 0);
  ASSERT_EQ(run({"build", "--main", work.file("alone/app.dll"), "-o", work.file("iconic/inner.exe"), "--icon",
                 work.file("app.ico"), "--product", "Inner", "--version", "4.5"})
                .code,
            0);
  const std::string main = work.file("main/app.dll"), ico = work.file("app.ico");
  const std::vector<std::string> cases[] = {
      {"--main", main, "--dir", work.file("main")},
      {"--main", work.file("alone/app.dll")},
      {"--main", main, "--dir", work.file("main"), "--icon", ico, "--company", "Acme Inc.", "--product", "My App",
       "--description", "it's \"the\" editor", "--copyright", "(c) 2026", "--version", "2.1", "--product-version",
       "3", "--uac-admin", "--unpack-template", "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}", "--app-id", "acme.app",
       "--unpack-root-env", "APP_ROOT", "--windowed", "--no-checksum"},
      {"--main", work.file("framed/app.dll"), "--dir", work.file("framed"), "--frames", "4096"},
      {"--main", work.file("long/app.dll"), "--dir", work.file("long"), "--frames", "one"},
      // A cache's default id is left to the build.
      {"--main", main, "--unpack-template", "{CACHE_DIR}\\Me\\{PRODUCT}", "--product", "Other"},
      {"--run", "bin/tool.exe", "--dir", work.file("plain"), "--arg", "it's", "--arg", "-v", "--arg", "",
       "--env", "A=$HOME", "--prepend-path", "bin", "--prepend-path", ".", "--workdir", "program", "--console"},
      // The program's texts, versions, level and icon stand in for options not given...
      {"--run", "tiny32.exe", "--dir", work.file("texts")},
      {"--run", "inner.exe", "--dir", work.file("iconic")},
      // ...and options given stand in for them.
      {"--run", "tiny32.exe", "--dir", work.file("texts"), "--execution-level", "asInvoker", "--description", "D"},
      {"--run", "inner.exe", "--dir", work.file("iconic"), "--product", "out", "--version", "1.2.10.0"},
      {"--run", "inner.exe", "--dir", work.file("iconic"), "--icon", work.file("iconic/inner.exe"), "--copyright",
       "c"},
  };
  int n = 0;
  for (const std::vector<std::string>& options : cases) {
    std::string folder = work.file("case" + std::to_string(++n));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::vector<std::string> args = {"build", "-o", folder + "/out.exe", "--level", "9"};
    args.insert(args.end(), options.begin(), options.end());
    cli_result built = run(args);
    ASSERT_EQ(built.code, 0) << n << built.err;
    cli_result info = run({"info", folder + "/out.exe"});
    ASSERT_EQ(info.code, 0) << info.err;
    size_t at = info.out.find("\nrebuild (");
    ASSERT_NE(at, std::string::npos) << info.out;
    at = info.out.find('\n', at + 1) + 1;
    std::string lines = info.out.substr(at, info.out.find("entries:\n") - at);
    std::string script = "set -e; cd '" + folder + "'; PATH='" + work.file("bin") + "':$PATH\n" + lines;
    cli_result rebuilt = testing::run_process({"sh", "-c", script});
    ASSERT_EQ(rebuilt.code, 0) << n << "\n" << lines << rebuilt.err;
    EXPECT_EQ(read_file(folder + "/rebuilt/out.exe"), read_file(folder + "/out.exe")) << n << "\n" << lines;
  }
}

// What no option gives is named instead of a build line that would make another executable.
TEST(Rebuild, WhatNoOptionGivesIsNamed) {
  temp_dir work;
  make_file(work.file("app.dll"), testing::minimal_pe(0x8664, true, {"run_code"}));
  make_file(work.file("own.manifest"), testing::text_bytes("<assembly/>"));
  ASSERT_EQ(run({"build", "--main", work.file("app.dll"), "-o", work.file("app.exe"), "--manifest",
                 work.file("own.manifest")})
                .code,
            0);
  cli_result info = run({"info", work.file("app.exe")});
  EXPECT_NE(info.out.find("rebuild (in its folder, in a POSIX shell; the compression level is not recorded: 9 "
                          "unless --level is added):\n  onefile-pack extract app.exe rebuilt/files\n"
                          "  (not the same executable: its manifest is one of its own (build --manifest), which "
                          "info does not write out)\nentries:\n"),
            std::string::npos)
      << info.out;
  // A build writes its output's name into its version texts: a renamed file is not what
  // a build of that name makes (build --like of it is).
  ASSERT_EQ(run({"build", "--main", work.file("app.dll"), "-o", work.file("first.exe")}).code, 0);
  ASSERT_EQ(rename(work.file("first.exe").c_str(), work.file("renamed.exe").c_str()), 0);
  cli_result renamed = run({"info", work.file("renamed.exe")});
  EXPECT_NE(renamed.out.find("  (not the same executable: its version texts name it \"first.exe\", which build "
                             "--like carries and no other option gives)\n"),
            std::string::npos)
      << renamed.out;
}

}  // namespace
}  // namespace onefile
