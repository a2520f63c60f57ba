#include "builder/cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "builder/testing/test_support.h"

extern char** environ;

namespace onefile {
namespace {

using testing::cli_result;
using testing::make_file;
using testing::pattern;
using testing::run;
using testing::text_bytes;

using file_tree = std::vector<std::pair<std::string, bytes>>;

// Messages are one line, starting with the program's name; a usage error's is followed
// by the command's usage, which ends by saying where more is.
void expect_one_message(const cli_result& result) {
  EXPECT_EQ(result.err.rfind("onefile-pack: ", 0), 0u) << result.err;
  std::string message = result.err;
  size_t usage = message.find("\nUsage: onefile-pack");
  if (result.code == 2 && usage != std::string::npos) {
    EXPECT_NE(message.find("--help says more)\n", usage), std::string::npos) << result.err;
    message.erase(usage + 1);
  }
  EXPECT_EQ(message.find('\n'), message.size() - 1) << result.err;
}

// Each case, {arguments, a piece of the message}, is refused as a usage error (exit code
// 2) with one message that holds the piece.
template <typename Cases>
void expect_usage_errors(const Cases& cases) {
  for (const auto& [args, message] : cases) {
    cli_result result = run(args);
    EXPECT_EQ(result.code, 2) << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    expect_one_message(result);
  }
}

TEST(Cli, PackListExtractRoundTrip) {
  temp_dir work;
  const file_tree files = {
      {"a/b/c.dat", pattern(1000, 1)},
      {"block/exact.bin", pattern(32768, 2)},
      {"block/over.bin", pattern(32769, 3)},
      {"empty.txt", {}},
      {"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9D\x84\x9E.txt", text_bytes("notes")},
  };
  for (const auto& [name, data] : files) make_file(work.file("app/" + name), data);
  make_file(work.file("main.dll"), pattern(70000, 4));

  for (const std::vector<std::string>& options : {std::vector<std::string>{},
                                                  {"--level", "1", "--no-checksum"},
                                                  {"--level=22", "--window-log=12", "--checksum"}}) {
    std::vector<std::string> args = {"pack",           "--main", work.file("main.dll"), "--dir",
                                     work.file("app"), "-o",     work.file("app.blk")};
    args.insert(args.end(), options.begin(), options.end());
    cli_result packed = run(args);
    ASSERT_EQ(packed.code, 0) << packed.err;
    EXPECT_EQ(packed.out.rfind("packed 6 entries into " + work.file("app.blk"), 0), 0u) << packed.out;

    cli_result listed = run({"list", work.file("app.blk")});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "70000  main.dll\n"
              " 1000  a\\b\\c.dat\n"
              "32768  block\\exact.bin\n"
              "32769  block\\over.bin\n"
              "    0  empty.txt\n"
              "    5  \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\\\xF0\x9D\x84\x9E.txt\n"
              "6 entries, 136542 bytes\n");

    cli_result verified = run({"verify", work.file("app.blk")});
    EXPECT_EQ(verified.code, 0) << verified.err;
    EXPECT_EQ(verified.out.rfind("OK: 6 entries, 136542 bytes of files", 0), 0u) << verified.out;

    temp_dir out;
    cli_result extracted = run({"extract", work.file("app.blk"), out.file("x")});
    EXPECT_EQ(extracted.code, 0) << extracted.err;
    file_tree expected = files;
    expected.emplace_back("main.dll", pattern(70000, 4));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testing::tree(out.file("x")), expected);
  }
}

TEST(Cli, EveryCommandHasHelp) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--help"}, "Usage: onefile-pack COMMAND"},
      {{"help"}, "Usage: onefile-pack COMMAND"},
      {{"-h"}, "Usage: onefile-pack COMMAND"},
      {{"pack", "--help"}, "Usage: onefile-pack pack --main FILE"},
      {{"build", "-h"}, "Usage: onefile-pack build"},
      {{"list", "--help"}, "Usage: onefile-pack list FILE"},
      {{"verify", "--help"}, "Usage: onefile-pack verify FILE"},
      {{"info", "--json", "--help"}, "Usage: onefile-pack info [--json] FILE"},
      {{"extract", "--help"}, "Usage: onefile-pack extract [--force] [--all] FILE DIR"},
      // Help wins over what else is on the line.
      {{"pack", "--level", "99", "--help"}, "Usage: onefile-pack pack"},
  };
  for (const auto& [args, start] : cases) {
    cli_result result = run(args);
    EXPECT_EQ(result.code, 0) << args[0];
    EXPECT_EQ(result.out.rfind(start, 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
  EXPECT_NE(run({"pack", "--help"}).out.find("Symbolic links"), std::string::npos);
  EXPECT_NE(run({"build", "--help"}).out.find("Symbolic links"), std::string::npos);
}

TEST(Cli, UsageErrorsExitWithTwo) {
  temp_dir work;
  make_file(work.file("main.dll"), pattern(10));
  std::string main = work.file("main.dll");
  std::string out = work.file("out.blk");
  make_file(work.file("OneFile-Run.dll"), pattern(10));
  std::string run_module = work.file("OneFile-Run.dll");  // any letter case
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"pack", "-o", out}, "pack needs --main FILE"},
      {{"pack", "--main", main}, "pack needs -o BLOCK"},
      {{"pack", "--main"}, "--main needs a value"},
      {{"pack", "--main", main, "-o", out, "--level", "x"}, "--level expects a number, not \"x\""},
      {{"pack", "--main", main, "-o", out, "--level", "-3"}, "--level expects a number"},
      {{"pack", "--main", main, "-o", out, "--level", "0"}, "compression level must be 1..22, not 0"},
      {{"pack", "--main", main, "-o", out, "--level=23"}, "compression level must be 1..22, not 23"},
      {{"pack", "--main", main, "-o", out, "--window-log", "9"}, "window log must be 10..27, not 9"},
      {{"pack", "--main", main, "-o", out, "--window-log", "0"}, "window log must be 10..27, not 0"},
      {{"pack", "--main", main, "-o", out, "--window-log", "28"}, "window log must be 10..27, not 28"},
      {{"pack", "--main", main, "-o", out, "--checksum=yes"}, "--checksum takes no value"},
      {{"pack", "--main", main, "-o", out, "--company", "x"}, "unknown option --company"},
      {{"pack", "--main", main, "-o", out, "stray"}, "unexpected argument \"stray\""},
      {{"build", "--main", main}, "build needs -o OUT.exe"},
      {{"build", "-o", "x.exe"}, "build needs --main FILE or --block BLOCK"},
      {{"build", "--main", run_module, "-o", "x.exe"}, "the name of run mode's own module"},
      {{"build", "--block", out, "--main", main, "-o", "x.exe"}, "no --main, --dir or pack options"},
      {{"build", "--block", out, "--level", "3", "-o", "x.exe"}, "no --main, --dir or pack options"},
      {{"build", "--main", main, "-o", "x.exe", "--version", "1.x"}, "decimal"},
      {{"build", "--main", main, "-o", "x.exe", "--app-id", "a"}, "needs an unpack template that makes a cache"},
      {{"build", "--main", main, "-o", "x.exe", "--unpack-template", "{TEMP}\\x_{PID}", "--app-id", "a"},
       "needs an unpack template that makes a cache"},
      {{"build", "--main", main, "-o", "x.exe", "--unpack-template", "{TEMP}\\A", "--app-id", "a b"},
       "may hold only"},
      {{"build", "--main", main, "-o", "x.exe", "--unpack-template", "{TEMP}"}, "a cache needs a folder of its own"},
      {{"build", "--main", main, "-o", "x.exe", "--unpack-root-env", "veltra_onefile_directory"},
       "--unpack-root-env cannot name one of the launcher's own variables (VELTRA_ONEFILE_*, VELTRA_ORIGINAL_ARGV0), "
       "which it sets for its child: veltra_onefile_directory"},
      {{"build", "--main", main, "-o", "x.exe", "--windowed", "--console"}, "--console given twice (or with its opposite)"},
      {{"build", "--main", main, "-o", "x.exe", "--console", "--windowed"}, "--windowed given twice (or with its opposite)"},
      {{"build", "--main", main, "-o", "x.exe", "--windowed=yes"}, "--windowed takes no value"},
      {{"build", "--run", "a.exe", "--block", out, "-o", "x.exe"}, "--run and --block exclude each other"},
      {{"build", "--run", "a.exe", "--dir", ".", "-o", "x.exe", "--arg"}, "--arg needs a value"},
      {{"build", "--run", "a.exe", "--dir", ".", "-o", "x.exe", "--workdir", "program", "--workdir", "inherit"},
       "--workdir given twice"},
      {{"list"}, "expected FILE"},
      {{"list", "a", "b"}, "unexpected argument \"b\""},
      {{"verify", "--deep", "a"}, "unknown option --deep"},
      {{"info"}, "expected FILE"},
      {{"info", "--json"}, "expected FILE"},
      {{"info", "a", "b"}, "unexpected argument \"b\""},
      {{"info", "--json=yes", "a"}, "--json takes no value"},
      {{"info", "--json", "--json", "a"}, "--json given twice"},
      {{"info", "--yaml", "a"}, "unknown option --yaml"},
      {{"extract", "a"}, "expected FILE DIR"},
      {{"extract", "--force=yes", "a", "b"}, "--force takes no value"},
      // A value left out: the option that follows is named, not taken for a path.
      {{"build", "--dir", "-o", "x.exe"}, "--dir needs a folder, not the option -o"},
      {{"pack", "--main", "--dir", "d", "-o", out}, "--main needs a file, not the option --dir"},
      {{"build", "--main", main, "-o", "--icon", "a.ico"}, "-o needs a file, not the option --icon"},
      {{"build", "--main", main, "-o", "x.exe", "--stub", "-h"}, "--stub needs a file, not the option -h"},
  };
  expect_usage_errors(cases);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
}

// In a cache the launcher keeps files of its own in the build's folder: an entry of such
// a name (in any spelling Windows takes as the same) is refused there, from a folder or a
// given block alike, and packs as usual for a per-run template.
// The usage that follows a usage error is the command's own.
TEST(Cli, AUsageErrorIsFollowedByTheCommandsUsage) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"build", "--dir", "-o"}, "Usage: onefile-pack build ("},
      {{"extract", "a"}, "Usage: onefile-pack extract [--force] [--all] FILE DIR"},
      {{"list"}, "Usage: onefile-pack list FILE"},
      {{"nonsense"}, "Usage: onefile-pack COMMAND"},
  };
  for (const auto& [args, usage] : cases) {
    cli_result result = run(args);
    EXPECT_EQ(result.code, 2);
    EXPECT_NE(result.err.find(std::string("\n") + usage), std::string::npos) << result.err;
  }
  // A refused input is no slip of the command line: its message stands alone.
  temp_dir work;
  make_file(work.file("notes.txt"), text_bytes("notes"));
  cli_result refused = run({"build", "--main", work.file("notes.txt"), "-o", work.file("x.exe")});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err.find("Usage:"), std::string::npos) << refused.err;
}

// A folder that holds files already is not extracted into unless asked: the entries would
// mix with what is there, and a later build --dir of it would pack both.
TEST(Cli, ExtractIntoAFolderThatHoldsFilesOnlyWithForce) {
  temp_dir work;
  make_file(work.file("main.dll"), pattern(1000, 1));
  ASSERT_EQ(run({"pack", "--main", work.file("main.dll"), "-o", work.file("app.blk")}).code, 0);
  make_file(work.file("out/mine.txt"), text_bytes("mine"));
  cli_result refused = run({"extract", work.file("app.blk"), work.file("out")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("holds files already"), std::string::npos) << refused.err;
  expect_one_message(refused);
  EXPECT_EQ(testing::tree(work.file("out")), (file_tree{{"mine.txt", text_bytes("mine")}}));

  cli_result forced = run({"extract", "--force", work.file("app.blk"), work.file("out")});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(testing::tree(work.file("out")),
            (file_tree{{"main.dll", pattern(1000, 1)}, {"mine.txt", text_bytes("mine")}}));
  // An empty folder, or a new one, needs nothing.
  ASSERT_EQ(mkdir(work.file("empty").c_str(), 0755), 0);
  EXPECT_EQ(run({"extract", work.file("app.blk"), work.file("empty")}).code, 0);
}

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

TEST(Cli, FailuresExitWithOneAndLeaveNoOutput) {
  temp_dir work;
  make_file(work.file("main.dll"), pattern(10));
  make_file(work.file("app/ok.txt"), pattern(10));
  make_file(work.file("bad/nul.txt"), pattern(10));
  make_file(work.file("garbage.blk"), text_bytes("QZY garbage"));
  make_file(work.file("previous.blk"), text_bytes("keep me"));
  std::string main = work.file("main.dll");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"pack", "--main", work.file("nope.dll"), "-o", work.file("out.blk")},
       "main module " + work.file("nope.dll") + ": No such file or directory"},
      {{"pack", "--main", main, "--dir", work.file("bad"), "-o", work.file("out.blk")},
       work.file("bad/nul.txt") + ": reserved device name"},
      {{"pack", "--main", main, "--dir", work.file("bad"), "-o", work.file("previous.blk")},
       work.file("bad/nul.txt") + ": reserved device name"},
      {{"verify", work.file("garbage.blk")}, work.file("garbage.blk") + ": the trailer says"},
      {{"verify", work.file("missing.blk")}, "cannot open " + work.file("missing.blk")},
      {{"list", work.file("garbage.blk")}, work.file("garbage.blk") + ": "},
      {{"list", work.file("app")}, work.file("app") + ": not a regular file"},
      {{"extract", work.file("garbage.blk"), work.file("x")}, work.file("garbage.blk") + ": "},
  };
  for (const auto& [args, message] : cases) {
    cli_result result = run(args);
    EXPECT_EQ(result.code, 1) << result.err;
    EXPECT_NE(result.err.find("onefile-pack: " + message), std::string::npos) << result.err;
    expect_one_message(result);
  }
  EXPECT_NE(access(work.file("out.blk").c_str(), F_OK), 0);
  EXPECT_EQ(read_file(work.file("previous.blk")), text_bytes("keep me"));
  EXPECT_EQ(testing::tree(work.path()).size(), 5u) << "a temporary output was left behind";
}

// Every output and option problem is found before any input is read: the folder "bad"
// holds a name the walk would refuse, so a case that got as far as reading it says so
// instead of naming its own problem.
TEST(Cli, OutputsAndOptionsAreCheckedBeforeAnyInput) {
  temp_dir work;
  std::string main = work.file("o/m.dll");
  make_file(main, pattern(10));
  make_file(work.file("bad/nul.txt"), pattern(10));
  make_file(work.file("elsewhere/keep.txt"), pattern(10));
  make_file(work.file("app/data.txt"), pattern(10));
  ASSERT_EQ(symlink(work.file("elsewhere").c_str(), work.file("app/link").c_str()), 0);
  make_file(work.file("readonly.blk"), text_bytes("keep me"));
  ASSERT_EQ(chmod(work.file("readonly.blk").c_str(), 0444), 0);
  ASSERT_EQ(mkfifo(work.file("fifo").c_str(), 0666), 0);
  ASSERT_EQ(symlink(work.file("x.blk").c_str(), work.file("link.blk").c_str()), 0);
  make_file(work.file("folder/x"), {});
  make_file(work.file("app.ico"), {});
  std::string bad = work.file("bad");
  std::string out = work.file("out.blk");
  const std::vector<std::string> pack_bad = {"pack", "--main", main, "--dir", bad};
  const std::vector<std::string> build_bad = {"build", "--main", main, "--dir", bad};
  auto with = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // The output is an input, or inside the folder being packed.
      {{"pack", "--main", main, "-o", main}, "output " + main + " is the input --main " + main},
      {{"build", "--main", main, "-o", main}, "output " + main + " is the input --main"},
      {{"build", "--block", main, "-o", main}, "output " + main + " is the input --block"},
      {with(pack_bad, {"-o", bad + "/out.blk"}), "output " + bad + "/out.blk lies inside --dir " + bad},
      {with(pack_bad, {"-o", work.file("bad/../bad/x.blk")}), "lies inside --dir"},
      {{"pack", "--main", main, "--dir", work.file("app"), "-o", work.file("elsewhere/out.blk")},
       "lies inside --dir " + work.file("app") + " (as " + work.file("app/link") + ")"},
      {{"build", "--block", main, "--icon", work.file("app.ico"), "-o", work.file("app.ico")}, "is the input --icon"},
      {{"build", "--block", main, "--stub", work.file("app.ico"), "-o", work.file("app.ico")}, "is the input --stub"},
      // Outputs that are not a new or a regular, writable file.
      {with(pack_bad, {"-o", work.file("fifo")}), "output " + work.file("fifo") + " is a special file"},
      {with(pack_bad, {"-o", "/dev/null"}), "output /dev/null is a special file"},
      {with(build_bad, {"-o", work.file("fifo")}), "is a special file"},
      {with(pack_bad, {"-o", work.file("readonly.blk")}), "output " + work.file("readonly.blk") + " is read-only"},
      {with(pack_bad, {"-o", work.file("link.blk")}), "is a symbolic link"},
      {with(pack_bad, {"-o", work.file("folder")}), "output " + work.file("folder") + " is a folder"},
      {with(pack_bad, {"-o", work.file("folder/")}), "names a folder"},
      {with(pack_bad, {"-o", work.file("no/such/out.blk")}), "folder " + work.file("no/such") + " does not exist"},
      {with(pack_bad, {"-o", work.file("readonly.blk/x")}), "is not a folder"},
      // Texts and repeated options.
      {with(build_bad, {"-o", work.file("a.exe"), "--product", std::string(30000, 'p')}),
       "--product is 30000 UTF-16 units long"},
      {with(build_bad, {"-o", work.file("a.exe"), "--company", "two\nlines"}), "--company holds a control character"},
      {with(build_bad, {"-o", work.file("a.exe"), "--description", "tab\there"}), "--description holds a control"},
      {with(build_bad, {"-o", work.file("a.exe"), "--version", "1.0", "--version", "2.0"}), "--version given twice"},
      {with(pack_bad, {"--dir", work.file("app"), "-o", out}), "--dir given twice"},
      {with(pack_bad, {"-o", out, "--output", out}), "--output given twice"},
      {with(pack_bad, {"-o", out, "--checksum", "--no-checksum"}), "--no-checksum given twice"},
      {with(pack_bad, {"-o", out, "--level", "3", "--level=4"}), "--level given twice"},
  };
  expect_usage_errors(cases);
  struct stat info;
  ASSERT_EQ(lstat(work.file("fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(read_file(work.file("readonly.blk")), text_bytes("keep me"));
  EXPECT_EQ(read_file(main), pattern(10));
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  EXPECT_NE(access(work.file("elsewhere/out.blk").c_str(), F_OK), 0);

  // The same refusal on the folder being packed, now without the bad name in it: every
  // run refuses, instead of packing the previous output.
  cli_result inside = run({"pack", "--main", main, "--dir", work.file("o"), "-o", work.file("o/out.blk")});
  EXPECT_EQ(inside.code, 2);
  EXPECT_NE(access(work.file("o/out.blk").c_str(), F_OK), 0);
}

TEST(Cli, AnOutputNameAsLongAsTheFolderTakesWorks) {
  temp_dir work;
  make_file(work.file("m.dll"), pattern(10));
  std::string out = work.file(std::string(251, 'n') + ".blk");  // 255 bytes, the most a name may have
  cli_result result = run({"pack", "--main", work.file("m.dll"), "-o", out});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(access(out.c_str(), F_OK), 0);
}

TEST(Cli, EmptyFoldersAreNamedAsNotPacked) {
  temp_dir work;
  make_file(work.file("m.dll"), pattern(10));
  make_file(work.file("app/kept/file.txt"), pattern(10));
  ASSERT_EQ(mkdir(work.file("app/empty").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(work.file("app/deep").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(work.file("app/deep/er").c_str(), 0777), 0);
  cli_result result = run({"pack", "--main", work.file("m.dll"), "--dir", work.file("app"), "-o", work.file("b")});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.err, "onefile-pack: empty folder " + work.file("app/deep") +
                            " is not packed (a payload holds files only; the application may create it)\n"
                            "onefile-pack: empty folder " + work.file("app/empty") +
                            " is not packed (a payload holds files only; the application may create it)\n");
}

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

// On a terminal a pack shows its progress (here from the start, not after a second),
// redrawn in place and blanked at the end with spaces (an escape sequence would show as
// text in a Windows console), so the summary starts a clean line; with --quiet nothing is
// said on success, progress included.
TEST(Cli, ProgressOnATerminalAndNothingWithQuiet) {
  temp_dir work;
  make_file(work.file("m.dll"), pattern(10));
  make_file(work.file("app/data.bin"), pattern(1 << 20, 9));
  auto on_terminal = [&](const std::string& output, std::vector<std::string> more) {
    std::vector<std::string> args = {"pack", "--main", work.file("m.dll"), "--dir", work.file("app"),
                                     "-o", work.file(output)};
    args.insert(args.end(), more.begin(), more.end());
    std::ostringstream out, err;
    int code = run_cli(args, out, err, std::chrono::milliseconds(0));
    return cli_result{code, out.str(), err.str()};
  };
  cli_result shown = on_terminal("a.blk", {});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.err.rfind("\ronefile-pack: packing ", 0), 0u) << shown.err;
  EXPECT_NE(shown.err.find(" of 1.0 MiB)"), std::string::npos) << shown.err;
  ASSERT_EQ(shown.err.back(), '\r');
  size_t blank = shown.err.rfind('\r', shown.err.size() - 2);
  EXPECT_EQ(shown.err.substr(blank + 1, shown.err.size() - blank - 2),
            std::string(shown.err.find('\r', 1) - 1, ' '))
      << "the line is not blanked";
  EXPECT_EQ(shown.err.find('\033'), std::string::npos) << "an escape sequence";
  EXPECT_EQ(shown.out.rfind("packed 2 entries into ", 0), 0u) << shown.out;

  // A build that would warn (an output name without .exe) says nothing either.
  const cli_result quiet[] = {on_terminal("b.blk", {"--quiet"}),
                              run({"build", "--block", work.file("a.blk"), "-o", work.file("b.out"), "--quiet"})};
  for (const cli_result& result : quiet) {
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
  }
  EXPECT_EQ(read_file(work.file("b.blk")), read_file(work.file("a.blk")));
}

// --exclude leaves files and folders of --dir out before anything else is asked of them
// (a name Windows could not hold is fine there), and a pattern that matched nothing is
// named.
TEST(Cli, ExcludeLeavesFilesOut) {
  temp_dir work;
  make_file(work.file("m.dll"), pattern(10));
  for (const char* name : {"app.exe", "app.pdb", "lib/x.pdb", "docs/readme.md", "docs/api/ref.md", "build/out.o",
                           "keep/build", "nul.txt"}) {
    make_file(work.file(std::string("app/") + name), pattern(3));
  }
  cli_result packed = run({"pack", "--main", work.file("m.dll"), "--dir", work.file("app"), "-o", work.file("b.blk"),
                           "--exclude", "*.PDB", "--exclude=build/", "--exclude", "docs/*.md", "--exclude", "nul.txt",
                           "--exclude", "*.tmp"});
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_EQ(packed.err, "onefile-pack: warning: --exclude *.tmp matched nothing under --dir\n");
  cli_result listed = run({"list", work.file("b.blk")});
  EXPECT_EQ(listed.out, "10  m.dll\n"
                        " 3  app.exe\n"
                        " 3  docs\\api\\ref.md\n"
                        " 3  keep\\build\n"
                        "4 entries, 19 bytes\n");
}

// What --exclude cannot honour is refused before anything is read or written, exit 2.
TEST(Cli, ExcludeRefusesWhatItCannotHonour) {
  temp_dir work;
  make_file(work.file("m.dll"), pattern(10));
  make_file(work.file("app/bin/app.exe"), testing::importing_pe(false, {"KERNEL32.dll"}));
  std::string main = work.file("m.dll"), dir = work.file("app"), out = work.file("out.exe");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"pack", "--main", main, "--dir", dir, "-o", out, "--exclude", "*.dll"},
       "--exclude would leave out the main module m.dll, which is always packed: *.dll"},
      {{"build", "--run", "bin/app.exe", "--dir", dir, "-o", out, "--exclude", "BIN/"},
       "--exclude would leave out the --run program bin\\app.exe, which is always packed: BIN/"},
      {{"build", "--run", "bin\\app.exe", "--dir", dir, "-o", out, "--exclude", "**/*.exe"},
       "--exclude would leave out the --run program bin\\app.exe, which is always packed: **/*.exe"},
      {{"build", "--main", main, "-o", out, "--exclude", "*.txt"}, "--exclude leaves out files of --dir: give --dir DIR"},
      {{"pack", "--main", main, "--dir", dir, "-o", out, "--exclude", "!keep.txt"}, "--exclude takes no negated"},
      {{"build", "--block", main, "-o", out, "--exclude", "x"}, "no --main, --dir or pack options"},
  };
  expect_usage_errors(cases);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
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

TEST(Cli, OptionsMayFollowADoubleDash) {
  temp_dir work;
  make_file(work.file("-main.dll"), pattern(10));
  cli_result packed = run({"pack", "--main", work.file("-main.dll"), "-o", work.file("b.blk")});
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_EQ(run({"verify", "--", work.file("b.blk")}).code, 0);
}

// Starts the program with `args`, sends SIGINT once `delay` has passed, and returns its
// exit status and the seconds it took to end after the signal.
std::pair<int, double> interrupt_after(const std::vector<std::string>& args, std::chrono::milliseconds delay) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, 0};
  std::this_thread::sleep_for(delay);
  auto signalled = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  int status = 0;
  // One that does not stop is ended after a while, so that the test fails instead of hanging.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - signalled > std::chrono::seconds(20)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds};
}

// Ctrl+C during a long compression and during a walk that would take very long (a
// diamond of links: every level doubles the paths): the program ends at once, exit code
// 130, with no output and no temporary file left. Unmended, the compression ended only
// with the whole frame (tens of seconds here) and the walk only when done.
TEST(Cli, AnInterruptStopsPackingAtOnceLeavingNothing) {
  temp_dir work;
  make_file(work.file("m.dll"), pattern(10));
  make_file(work.file("big/data.bin"), pattern(48 << 20, 3));
  std::string level = "--level=19";
  std::string diamond = work.file("diamond");
  for (int depth = 0; depth <= 30; ++depth) {
    std::string folder = diamond + "/d" + std::to_string(depth);
    make_file(folder + "/file.txt", pattern(10, static_cast<unsigned>(depth)));
    for (const char* side : {"/a", "/b"}) {
      std::string next = diamond + "/d" + std::to_string(depth + 1);
      ASSERT_EQ(symlink(next.c_str(), (folder + side).c_str()), 0);
    }
  }
  make_file(diamond + "/d31/file.txt", pattern(10));
  mkdir(work.file("out").c_str(), 0777);
  const std::vector<std::string> cases[] = {
      {ONEFILE_PACK_PROGRAM, "pack", "--main", work.file("m.dll"), "--dir", work.file("big"), level, "-o",
       work.file("out/big.blk")},
      {ONEFILE_PACK_PROGRAM, "pack", "--main", work.file("m.dll"), "--dir", diamond + "/d0", "-o",
       work.file("out/walk.blk")},
  };
  for (const std::vector<std::string>& args : cases) {
    auto [code, seconds] = interrupt_after(args, std::chrono::milliseconds(700));
    EXPECT_EQ(code, 130) << args[6];
    // A bound far above the half second it takes, far below the unmended run.
    EXPECT_LT(seconds, 4.0) << args[6];
    EXPECT_EQ(testing::tree(work.file("out")).size(), 0u) << "an output or a temporary file was left";
  }
}

TEST(Cli, TheProgramReportsExitCodes) {
  EXPECT_EQ(testing::run_process({ONEFILE_PACK_PROGRAM, "--help"}).code, 0);
  cli_result usage = testing::run_process({ONEFILE_PACK_PROGRAM, "pack"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out.rfind("onefile-pack: pack needs --main FILE\nUsage: onefile-pack pack --main FILE", 0), 0u)
      << usage.out;
  EXPECT_EQ(testing::run_process({ONEFILE_PACK_PROGRAM, "verify", "/nonexistent/block"}).code, 1);
}

// --version names the libzstd this program is built with, as dpkg knows the package now,
// and the one in the stub it carries (the whole build's check compares that with the source).
TEST(Cli, VersionNamesBothLibzstds) {
  cli_result dpkg = testing::run_process({"dpkg-query", "-W", "-f=${Version}", "libzstd-dev"});
  ASSERT_EQ(dpkg.code, 0) << dpkg.out;
  cli_result shown = testing::run_process({ONEFILE_PACK_PROGRAM, "--version"});
  EXPECT_EQ(shown.code, 0) << shown.out;
  EXPECT_NE(shown.out.find("\nthis program: libzstd 1.5.4 from "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(", built with Debian package libzstd-dev " + dpkg.out + "\n"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("\nthe launcher stub it carries: libzstd's decoder built from Debian source "
                           "package libzstd 1.5.4+dfsg2-"),
            std::string::npos)
      << shown.out;

  cli_result wrong = run({"--version", "extra"});
  EXPECT_EQ(wrong.code, 2);
  expect_one_message(wrong);
}

}  // namespace
}  // namespace onefile
