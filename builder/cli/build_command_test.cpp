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
