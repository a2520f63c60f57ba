#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "builder/cli/cli_test_support.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

// In a cache the launcher keeps files of its own in the build's folder: an entry of such
// a name (in any spelling Windows takes as the same) is refused there, from a folder or a
// given block alike, and packs as usual for a per-run template.
TEST(Cli, ACacheRefusesTheLaunchersOwnNames) {
  temp_dir work;
  make_file(work.file("main.dll"), pattern(10));
  for (const char* name : {".onefile-cache", ".ONEFILE-FILL", ".onef\xC4\xB1le-cache", ".onefile-repair/0"}) {
    SCOPED_TRACE(name);
    std::string dir = work.file(std::string("in-") + std::to_string(std::hash<std::string>()(name)));
    mkdir(dir.c_str(), 0755);
    std::string inner = std::string(name);
    if (size_t slash = inner.find('/'); slash != std::string::npos) mkdir((dir + "/" + inner.substr(0, slash)).c_str(), 0755);
    make_file(dir + "/" + inner, pattern(3));
    std::string block = dir + ".blk";
    ASSERT_EQ(run({"pack", "--main", work.file("main.dll"), "--dir", dir, "-o", block}).code, 0);
    cli_result cached = run({"build", "--block", block, "--unpack-template", "{TEMP}\\A", "-o", work.file("c.exe")});
    EXPECT_EQ(cached.code, 2) << cached.err;
    EXPECT_NE(cached.err.find("keeps its own"), std::string::npos) << cached.err;
    EXPECT_NE(access(work.file("c.exe").c_str(), F_OK), 0);
    cli_result per_run = run({"build", "--block", block, "-o", work.file("p.exe")});
    EXPECT_EQ(per_run.code, 0) << per_run.err;
  }
}

// --first-start-message: one line of text for a console launcher, refused (exit 2, nothing
// written) when it is empty, more than one line, holds a control character, or is given
// for a windowed launcher, whether by --windowed or by --run's windowed program; its
// opposite, or leaving it out, builds without one.
TEST(Cli, AFirstStartMessageIsOneLineForAConsoleLauncher) {
  temp_dir work;
  make_file(work.file("main.dll"), testing::minimal_pe(0x8664, true, {"run_code"}));
  bytes gui = testing::importing_pe(false, {"KERNEL32.dll"});
  size_t pe = gui[0x3C] | (gui[0x3D] << 8);
  gui[pe + 4 + 20 + 68] = 2;  // the optional header's Subsystem: IMAGE_SUBSYSTEM_WINDOWS_GUI
  make_file(work.file("gui/app.exe"), gui);
  const std::string main = work.file("main.dll"), out = work.file("out.exe");
  const std::string long_line(201, 'x');
  const std::pair<std::vector<std::string>, const char*> refused[] = {
      {{"--first-start-message", ""}, "--first-start-message needs a text"},
      {{"--first-start-message", "two\nlines"}, "control character"},
      {{"--first-start-message", "a\ttab"}, "control character"},
      {{"--first-start-message", "bell\x07"}, "control character"},
      {{"--first-start-message", "c1\xC2\x85"}, "control character"},                  // U+0085, next line
      {{"--first-start-message", "para\xE2\x80\xA9graph"}, "one line"},                // U+2029
      {{"--first-start-message", "bad \xFF utf-8"}, "not valid UTF-8"},
      {{"--first-start-message", long_line}, "201 UTF-16 units long; at most 200"},
      {{"--first-start-message", "Wait", "--windowed"}, "for a console launcher"},
      {{"--first-start-message", "Wait", "--no-first-start-message"}, "given twice (or with its opposite)"},
      {{"--no-first-start-message=1"}, "--no-first-start-message takes no value"},
  };
  for (const auto& [extra, message] : refused) {
    std::vector<std::string> args = {"build", "--main", main, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    cli_result result = run(args);
    EXPECT_EQ(result.code, 2) << extra[0];
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << result.err;
  }
  cli_result windowed = run({"build", "--run", "app.exe", "--dir", work.file("gui"), "-o", out,
                             "--first-start-message", "Wait"});
  EXPECT_EQ(windowed.code, 2);
  EXPECT_NE(windowed.err.find("for a console launcher"), std::string::npos) << windowed.err;
  EXPECT_NE(access(out.c_str(), F_OK), 0);

  // Taken as given at the longest; the opposite builds as leaving it out does.
  const std::string longest(200, 'x');
  const std::pair<std::vector<std::string>, std::string> built[] = {
      {{"--first-start-message", longest}, "\"first_start_message\": \"" + longest + "\""},
      {{"--first-start-message=Unpacking \xE2\x80\x94 once"}, "\"first_start_message\": \"Unpacking \\u2014 once\""},
      {{"--no-first-start-message"}, "\"first_start_message\": null"},
      {{}, "\"first_start_message\": null"},
  };
  for (const auto& [extra, shown] : built) {
    std::vector<std::string> args = {"build", "--main", main, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    cli_result result = run(args);
    ASSERT_EQ(result.code, 0) << result.err;
    cli_result info = run({"info", "--json", out});
    EXPECT_NE(info.out.find(shown), std::string::npos) << info.out;
  }
}

// extract of a run-mode executable writes the application's files alone, so that build
// --run of the same folder with the same options gives the same executable. A folder that
// holds run mode's own two (extract --all, or an older extract) is refused by name, exit
// 2, unless --exclude leaves them out.
TEST(Cli, ExtractThenBuildRunGivesTheSameExecutable) {
  temp_dir work;
  make_file(work.file("app/bin/app.exe"), testing::importing_pe(false, {"KERNEL32.dll"}));
  make_file(work.file("app/data/x.txt"), text_bytes("data"));
  for (const char* folder : {"a", "b", "c", "d"}) ASSERT_EQ(mkdir(work.file(folder).c_str(), 0755), 0);
  auto build = [&](const std::string& dir, const std::string& output, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"build", "--run", "bin/app.exe", "--dir", dir, "-o", output,
                                     "--arg", "-v", "--env", "A=1", "--level", "3"};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  };
  cli_result built = build(work.file("app"), work.file("a/app.exe"));
  ASSERT_EQ(built.code, 0) << built.err;

  cli_result extracted = run({"extract", work.file("a/app.exe"), work.file("x")});
  ASSERT_EQ(extracted.code, 0) << extracted.err;
  EXPECT_EQ(extracted.out, "extracted 2 entries (" + std::to_string(read_file(work.file("app/bin/app.exe")).size() + 4) +
                               " bytes) into " + work.file("x") + "; run mode's own onefile-run.dll and "
                               "onefile-run.settings left out ('list' shows the settings, --all writes them)\n");
  EXPECT_EQ(testing::tree(work.file("x")), testing::tree(work.file("app")));
  cli_result again = build(work.file("x"), work.file("b/app.exe"));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(read_file(work.file("b/app.exe")), read_file(work.file("a/app.exe")));

  ASSERT_EQ(run({"extract", "--all", work.file("a/app.exe"), work.file("all")}).code, 0);
  EXPECT_EQ(testing::tree(work.file("all")).size(), 4u);
  cli_result refused = build(work.file("all"), work.file("c/app.exe"));
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "onefile-pack: in run mode the payload's 'onefile-run.dll' is the launcher's own; --dir "
                         "holds onefile-run.dll\n");
  cli_result excluded = build(work.file("all"), work.file("d/app.exe"), {"--exclude", "onefile-run.*"});
  ASSERT_EQ(excluded.code, 0) << excluded.err;
  EXPECT_EQ(read_file(work.file("d/app.exe")), read_file(work.file("a/app.exe")));
}

// --run and --prepend-path are matched against --dir's files as Windows matches names
// (letter case ignored) and stored as --dir spells them: every spelling gives the same
// executable, on both builders. A --prepend-path that names no folder of --dir's packed
// files is refused, exit 2, naming the option and the value, and writes nothing.
TEST(Cli, RunProgramAndPathFoldersMatchAsWindowsMatchesNames) {
  temp_dir work;
  make_file(work.file("app/Bin/App.exe"), testing::importing_pe(false, {"KERNEL32.dll"}));
  make_file(work.file("app/Lib/\xC3\x89t\xC3\xA9/a.txt"), text_bytes("a"));
  make_file(work.file("app/docs/notes.pdb"), text_bytes("left out"));
  auto build = [&](const std::string& output, std::vector<std::string> more) {
    std::vector<std::string> args = {"build", "--dir", work.file("app"), "-o", work.file(output), "--level", "1",
                                     "--exclude", "*.pdb"};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  };
  // The output's name is the default product name: each build writes app.exe, in its own folder.
  for (const char* folder : {"r", "s", "t"}) ASSERT_EQ(mkdir(work.file(folder).c_str(), 0755), 0);
  cli_result reference = build("r/app.exe", {"--run", "Bin/App.exe", "--prepend-path", "Lib/\xC3\x89t\xC3\xA9",
                                                 "--prepend-path", "Bin", "--prepend-path", "."});
  ASSERT_EQ(reference.code, 0) << reference.err;
  const std::vector<std::string> spellings[] = {
      {"--run", "bin/app.exe", "--prepend-path", "lib/\xC3\xA9T\xC3\x89", "--prepend-path", "BIN", "--prepend-path", "."},
      {"--run", "BIN\\APP.EXE", "--prepend-path", "LIB\\\xC3\x89T\xC3\x89", "--prepend-path", "bin", "--prepend-path", "."},
  };
  for (const std::vector<std::string>& spelling : spellings) {
    cli_result built = build("s/app.exe", spelling);
    ASSERT_EQ(built.code, 0) << built.err;
    EXPECT_EQ(read_file(work.file("s/app.exe")), read_file(work.file("r/app.exe"))) << spelling[1];
  }
  const std::pair<const char*, const char*> refused[] = {
      {"nothere", "--prepend-path nothere names no folder of --dir"},
      {"Bin/App.exe", "--prepend-path Bin/App.exe names no folder of --dir"},  // a file
      {"docs", "--prepend-path docs names no folder of --dir"},  // all its files left out
      {"Lib/\xC3\x89", "--prepend-path Lib/\xC3\x89 names no folder of --dir"},  // a name's start only
  };
  for (const auto& [folder, message] : refused) {
    cli_result result = build("t/app.exe", {"--run", "Bin/App.exe", "--prepend-path", folder});
    EXPECT_EQ(result.code, 2) << folder;
    EXPECT_EQ(result.err, std::string("onefile-pack: ") + message + " that holds a packed file\n");
    EXPECT_NE(access(work.file("t/app.exe").c_str(), F_OK), 0);
  }
}

// A --run program that --dir does not hold at that path: the message names the files of
// that name --dir does hold (letter case ignored), sorted and with '/', the first three
// of them.
TEST(Cli, AMisplacedRunProgramIsFoundUnderDir) {
  temp_dir work;
  bytes program = testing::importing_pe(false, {"KERNEL32.dll"});
  for (const char* name : {"package/dist/app.exe", "package/notes.txt", "many/d/APP.exe", "many/a/app.exe",
                           "many/c/app.exe", "many/b/x/app.exe", "many/app.exe.txt"}) {
    make_file(work.file(name), program);
  }
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--run", "app.exe", "--dir", work.file("package")},
       "the program app.exe is not a file in --dir " + work.file("package") + "; --dir " + work.file("package") +
           " has dist/app.exe"},
      {{"--run", "bin/App.EXE", "--dir", work.file("many")},
       "the program bin/App.EXE is not a file in --dir " + work.file("many") + "; --dir " + work.file("many") +
           " has a/app.exe, b/x/app.exe, c/app.exe and 1 other"},
      {{"--run", "other.exe", "--dir", work.file("package")},
       "the program other.exe is not a file in --dir " + work.file("package")},
  };
  for (const auto& [options, message] : cases) {
    std::vector<std::string> args = {"build", "-o", work.file("out.exe")};
    args.insert(args.end(), options.begin(), options.end());
    cli_result result = run(args);
    EXPECT_EQ(result.code, 2) << result.err;
    EXPECT_EQ(result.err, "onefile-pack: " + message + "\n");
    EXPECT_NE(access(work.file("out.exe").c_str(), F_OK), 0);
  }
}

// An input path the command names that does not exist is a slip in the command (exit
// code 2), told by the option that gave it, before anything is written; so is a FILE the
// reading commands are given.
TEST(Cli, AnInputThatDoesNotExistIsAUsageError) {
  temp_dir work;
  make_file(work.file("main.dll"), testing::minimal_pe(0x8664, true, {"run_code"}));
  make_file(work.file("app/bin/app.exe"), testing::importing_pe(false, {"KERNEL32.dll"}));
  const std::string main = work.file("main.dll"), gone = work.file("gone"), out = work.file("out.exe");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"build", "--main", gone + ".dll", "-o", out}, "--main " + gone + ".dll"},
      {{"build", "--main", main, "--dir", gone, "-o", out}, "--dir " + gone},
      {{"build", "--run", "bin/app.exe", "--dir", gone, "-o", out}, "--dir " + gone},
      {{"build", "--block", gone + ".blk", "-o", out}, "--block " + gone + ".blk"},
      {{"build", "--main", main, "--stub", gone + ".exe", "-o", out}, "--stub " + gone + ".exe"},
      {{"build", "--main", main, "--icon", gone + ".ico", "-o", out}, "--icon " + gone + ".ico"},
      {{"build", "--main", main, "--manifest", gone + ".xml", "-o", out}, "--manifest " + gone + ".xml"},
      {{"build", "--run", "bin/app.exe", "--dir", work.file("app"), "--icon", gone + "/x.ico", "-o", out},
       "--icon " + gone + "/x.ico"},
      {{"build", "--main", main, "--icon", main + "/x.ico", "-o", out}, "--icon " + main + "/x.ico"},  // under a file
      {{"pack", "--main", gone + ".dll", "-o", out}, "--main " + gone + ".dll"},
      {{"pack", "--main", main, "--dir", gone, "-o", out}, "--dir " + gone},
      {{"list", gone}, gone},
      {{"info", gone}, gone},
      {{"verify", gone}, gone},
      {{"extract", gone, work.file("x")}, gone},
  };
  for (const auto& [args, shown] : cases) {
    cli_result result = run(args);
    EXPECT_EQ(result.code, 2) << result.err;
    EXPECT_EQ(result.err, "onefile-pack: " + shown + " does not exist\n");
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
  EXPECT_NE(access(work.file("x").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace onefile

namespace onefile {
namespace {

// build --like takes every setting of an executable: extract, then build --like with
// another output name, makes the same executable byte for byte. Each row builds one.
TEST(BuildLike, ExtractThenBuildLikeGivesTheSameExecutableUnderAnyName) {
  temp_dir work;
  make_file(work.file("main/app.dll"), testing::minimal_pe(0x8664, true, {"run_code"}));
  make_file(work.file("main/data/x.txt"), text_bytes("x"));
  make_file(work.file("alone/app.dll"), testing::minimal_pe(0x8664, true, {"run_code"}));
  make_file(work.file("app.ico"), read_file(std::string(ONEFILE_SOURCE_DIR) + "/fuzz/corpus/icon/two-bitmaps"));
  make_file(work.file("plain/bin/tool.exe"), testing::importing_pe(false, {"KERNEL32.dll"}));
  make_file(work.file("texts/tiny32.exe"),
            read_file(std::string(ONEFILE_SOURCE_DIR) + "/fuzz/corpus/program_resources/pe32-version-and-manifest"));
  // A manifest of its own that names a level: not the built-in one for all that.
  make_file(work.file("own.manifest"),
            text_bytes("<assembly><trustInfo><security><requestedPrivileges><requestedExecutionLevel "
                       "level=\"highestAvailable\"/></requestedPrivileges></security></trustInfo></assembly>"));
  ASSERT_EQ(mkdir(work.file("iconic").c_str(), 0755), 0);
  ASSERT_EQ(run({"build", "--main", work.file("alone/app.dll"), "-o", work.file("iconic/inner.exe"), "--icon",
                 work.file("app.ico"), "--product", "Inner", "--version", "4.5"})
                .code,
            0);
  const std::string main = work.file("main/app.dll");
  const std::vector<std::string> cases[] = {
      {"--main", main, "--dir", work.file("main")},
      {"--main", work.file("alone/app.dll")},
      {"--main", main, "--dir", work.file("main"), "--icon", work.file("app.ico"), "--company", "Acme Inc.",
       "--product", "My App", "--description", "it's \"the\" editor", "--copyright", "(c) 2026", "--version", "2.1",
       "--product-version", "3", "--uac-admin", "--unpack-template", "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}", "--app-id",
       "acme.app", "--unpack-root-env", "APP_ROOT", "--windowed", "--no-checksum"},
      // A cache's default id comes from the output's name: --like carries it.
      {"--main", main, "--unpack-template", "{CACHE_DIR}\\Me\\{PRODUCT}"},
      {"--main", main, "--manifest", work.file("own.manifest"), "--file-version", "7.0"},
      {"--run", "bin/tool.exe", "--dir", work.file("plain"), "--arg", "it's", "--arg", "-v", "--arg", "", "--env",
       "A=$HOME", "--prepend-path", "bin", "--prepend-path", ".", "--workdir", "program", "--console"},
      // The program's texts, versions, level and icon, and options given in their place.
      {"--run", "tiny32.exe", "--dir", work.file("texts"), "--unpack-template", "{CACHE_DIR}\\T"},
      {"--run", "inner.exe", "--dir", work.file("iconic")},
      {"--run", "tiny32.exe", "--dir", work.file("texts"), "--execution-level", "asInvoker", "--description", "D"},
      {"--run", "inner.exe", "--dir", work.file("iconic"), "--icon", work.file("app.ico"), "--copyright", "c"},
  };
  int n = 0;
  for (const std::vector<std::string>& options : cases) {
    SCOPED_TRACE(++n);
    std::string folder = work.file("case" + std::to_string(n));
    std::vector<std::string> args = {"build", "-o", folder + "/out.exe"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    cli_result built = run(args);
    ASSERT_EQ(built.code, 0) << built.err;
    ASSERT_EQ(run({"extract", folder + "/out.exe", folder + "/files"}).code, 0);
    // --dir alone: the main module is the old one's, by its name.
    cli_result again = run({"build", "--like", folder + "/out.exe", "--dir", folder + "/files", "-o",
                            folder + "/Another Name.exe"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(read_file(folder + "/Another Name.exe"), read_file(folder + "/out.exe"));
  }
}

// An option given with --like, before or after it, wins over the setting --like takes;
// the others stay. --main or --block leave run mode's settings behind.
TEST(BuildLike, OptionsGivenWinOverTheSettingsTaken) {
  temp_dir work;
  make_file(work.file("app/bin/app.exe"), testing::importing_pe(false, {"KERNEL32.dll"}));
  make_file(work.file("main.dll"), testing::minimal_pe(0x8664, true, {"run_code"}));
  ASSERT_EQ(run({"build", "--run", "bin/app.exe", "--dir", work.file("app"), "-o", work.file("old.exe"), "--arg",
                 "-v", "--env", "A=1", "--product", "Old", "--version", "1.0", "--windowed", "--unpack-template",
                 "{CACHE_DIR}\\Old"})
                .code,
            0);
  auto info_of = [&](const std::vector<std::string>& args) {
    cli_result built = run(args);
    EXPECT_EQ(built.code, 0) << built.err;
    return run({"info", work.file("new.exe")}).out;
  };
  std::string after = info_of({"build", "--like", work.file("old.exe"), "--dir", work.file("app"), "-o",
                               work.file("new.exe"), "--version", "2.0", "--arg", "-q", "--console"});
  std::string before = info_of({"build", "--version", "2.0", "--arg", "-q", "--console", "--like",
                                work.file("old.exe"), "--dir", work.file("app"), "-o", work.file("new.exe")});
  EXPECT_EQ(after, before);
  for (const char* piece : {"\"2.0\"", "\"-q\"", "console", "\"Old\"", "A=1", "{CACHE_DIR}\\Old"}) {
    EXPECT_NE(after.find(piece), std::string::npos) << piece << "\n" << after;
  }
  EXPECT_EQ(after.find("\"-v\""), std::string::npos) << after;
  EXPECT_EQ(after.find("\"1.0\""), std::string::npos) << after;

  std::string as_main = info_of({"build", "--like", work.file("old.exe"), "--main", work.file("main.dll"), "-o",
                                 work.file("new.exe")});
  EXPECT_EQ(as_main.find("run mode"), std::string::npos) << as_main;
  EXPECT_NE(as_main.find("\"Old\""), std::string::npos) << as_main;
}

// A --like file that is missing, not an executable of ours, or damaged is named with what
// is wrong, exit 2, and nothing is written.
TEST(BuildLike, RefusesAFileItCannotTakeSettingsFrom) {
  temp_dir work;
  make_file(work.file("app.dll"), testing::minimal_pe(0x8664, true, {"run_code"}));
  make_file(work.file("text.exe"), text_bytes("not a program"));
  ASSERT_EQ(run({"build", "--main", work.file("app.dll"), "-o", work.file("good.exe")}).code, 0);
  ASSERT_EQ(run({"pack", "--main", work.file("app.dll"), "-o", work.file("block.bin")}).code, 0);
  bytes cut = read_file(work.file("good.exe"));
  cut.resize(cut.size() - 20);
  make_file(work.file("cut.exe"), cut);
  const std::string out = work.file("out.exe");
  auto like = [&](const std::string& file) {
    return std::vector<std::string>{"build", "--like", work.file(file), "--main", work.file("app.dll"), "-o", out};
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {like("gone.exe"), "--like " + work.file("gone.exe") + " does not exist"},
      {like("text.exe"), "--like " + work.file("text.exe") + ": neither a payload block"},
      {like("app.dll"), "--like " + work.file("app.dll") + ": a Windows executable without the launcher's"},
      {like("block.bin"), "--like " + work.file("block.bin") + " is not one build can make again: it is a block"},
      {like("cut.exe"), "--like " + work.file("cut.exe") + ": "},
      {{"build", "--like", work.file("good.exe"), "--like", work.file("good.exe"), "--main", work.file("app.dll"),
        "-o", out},
       "--like given twice"},
  };
  expect_usage_errors(cases);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace onefile
