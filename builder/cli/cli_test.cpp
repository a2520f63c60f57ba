/*
 * Tests run_cli end to end, mostly through the in-process `run` helper. Exit codes, interrupts and
 * the version text are tested through the built program, started as a child process. Each test
 * makes its inputs in a temp_dir and runs one or more commands. It then checks the exit code (0
 * success, 1 failure, 2 usage error), the exact text on out or err, and what is left on disk. The
 * shape every message must have is checked with cli_test_support.h. interrupt_after is the only
 * helper defined here, and only the interrupt test uses it.
 */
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
#include "builder/cli/cli_test_support.h"

// environ is handed to posix_spawn so that the child runs with the test's own environment.
extern char** environ;

namespace onefile {
namespace {

// Packs one tree with three sets of options. After each pack, list, verify and extract must all
// agree with that tree.
TEST(Cli, PackListExtractRoundTrip) {
  temp_dir work;
  // Sizes at and one past 32768 bytes, an empty file, a nested path and a non-ASCII name each test
  // a different edge of packing and listing.
  const file_tree files = {
      {"a/b/c.dat", pattern(1000, 1)},
      {"block/exact.bin", pattern(32768, 2)},
      {"block/over.bin", pattern(32769, 3)},
      {"empty.txt", {}},
      {"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9D\x84\x9E.txt", text_bytes("notes")},
  };
  for (const auto& [name, data] : files) make_file(work.file("app/" + name), data);
  // main.dll sits outside the app folder but is still an entry: the five files plus main make the
  // 6 entries the checks expect.
  make_file(work.file("main.dll"), pattern(70000, 4));

  // The three sets cover the defaults, options with separate values and checksums off, and the
  // --opt=value form at the top level of 22 with a small window log.
  for (const std::vector<std::string>& options : {std::vector<std::string>{},
                                                  {"--level", "1", "--no-checksum"},
                                                  {"--level=22", "--window-log=12", "--checksum"}}) {
    std::vector<std::string> args = {"pack",           "--main", work.file("main.dll"), "--dir",
                                     work.file("app"), "-o",     work.file("app.blk")};
    args.insert(args.end(), options.begin(), options.end());
    cli_result packed = run(args);
    ASSERT_EQ(packed.code, 0) << packed.err;
    // rfind(text, 0) == 0 checks that out starts with text, since what follows the entry count is
    // not fixed here.
    EXPECT_EQ(packed.out.rfind("packed 6 entries into " + work.file("app.blk"), 0), 0u) << packed.out;

    cli_result listed = run({"list", work.file("app.blk")});
    EXPECT_EQ(listed.code, 0) << listed.err;
    // Sizes are right-aligned to the widest one (5 digits here), main.dll comes first, and path
    // separators show as backslashes. The total 136542 is 70000 + 1000 + 32768 + 32769 + 0 + 5.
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

    // Each round gets a fresh folder, so extract never meets files from an earlier round and needs
    // no --force.
    temp_dir out;
    cli_result extracted = run({"extract", work.file("app.blk"), out.file("x")});
    EXPECT_EQ(extracted.code, 0) << extracted.err;
    file_tree expected = files;
    expected.emplace_back("main.dll", pattern(70000, 4));
    // expected is put in sorted order, the order this comparison expects of testing::tree's
    // listing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testing::tree(out.file("x")), expected);
  }
}

// Every form of help exits 0, writes the usage to out and leaves err empty, even after other
// options on the line.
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
  // Both pack and build explain in their help what happens to symbolic links.
  EXPECT_NE(run({"pack", "--help"}).out.find("Symbolic links"), std::string::npos);
  EXPECT_NE(run({"build", "--help"}).out.find("Symbolic links"), std::string::npos);
}

TEST(Cli, UsageErrorsExitWithTwo) {
  temp_dir work;
  make_file(work.file("main.dll"), pattern(10));
  std::string main = work.file("main.dll");
  std::string out = work.file("out.blk");
  // A main module with the name of run mode's own module, in another letter case, is refused by
  // build.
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
  // Each case must exit 2 with one message holding its piece, followed only by the command's
  // usage.
  expect_usage_errors(cases);
  // No case may create the output block, not even those that name it with -o.
  EXPECT_NE(access(out.c_str(), F_OK), 0);
}

// The usage that follows a usage error is the command's own.
TEST(Cli, AUsageErrorIsFollowedByTheCommandsUsage) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"build", "--dir", "-o"}, "Usage: onefile-pack build ("},
      {{"extract", "a"}, "Usage: onefile-pack extract [--force] [--all] FILE DIR"},
      {{"list"}, "Usage: onefile-pack list FILE"},
      {{"nonsense"}, "Usage: onefile-pack COMMAND"},
  };
  // The usage must start on its own line right after the message, and it must be the usage of the
  // command that was given.
  for (const auto& [args, usage] : cases) {
    cli_result result = run(args);
    EXPECT_EQ(result.code, 2);
    EXPECT_NE(result.err.find(std::string("\n") + usage), std::string::npos) << result.err;
  }
  // A refused input is no slip of the command line: its message stands alone.
  temp_dir work;
  make_file(work.file("notes.txt"), text_bytes("notes"));
  // A text file given as --main still exits 2, but its message has no usage after it.
  cli_result refused = run({"build", "--main", work.file("notes.txt"), "-o", work.file("x.exe")});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err.find("Usage:"), std::string::npos) << refused.err;
}

// Failures of reading or packing exit 1 with one message, and leave neither a new output nor a
// changed old one.
TEST(Cli, FailuresExitWithOneAndLeaveNoOutput) {
  temp_dir work;
  make_file(work.file("main.dll"), pattern(10));
  make_file(work.file("app/ok.txt"), pattern(10));
  make_file(work.file("bad/nul.txt"), pattern(10));
  make_file(work.file("garbage.blk"), text_bytes("QZY garbage"));
  make_file(work.file("previous.blk"), text_bytes("keep me"));
  std::string main = work.file("main.dll");
  // nul.txt is refused as a reserved device name. The previous.blk case checks that an existing
  // output is kept when packing fails.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"pack", "--main", main, "--dir", work.file("bad"), "-o", work.file("out.blk")},
       work.file("bad/nul.txt") + ": reserved device name"},
      {{"pack", "--main", main, "--dir", work.file("bad"), "-o", work.file("previous.blk")},
       work.file("bad/nul.txt") + ": reserved device name"},
      {{"verify", work.file("garbage.blk")}, work.file("garbage.blk") + ": the trailer says"},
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
  // work holds just the five files made above, so neither out.blk nor a temporary sibling of
  // either output is left.
  EXPECT_EQ(testing::tree(work.path()).size(), 5u) << "a temporary output was left behind";
}

TEST(Cli, OptionsMayFollowADoubleDash) {
  temp_dir work;
  // A file whose name starts with a dash is still taken as the value of --main, and `--` ends the
  // options before verify's FILE.
  make_file(work.file("-main.dll"), pattern(10));
  cli_result packed = run({"pack", "--main", work.file("-main.dll"), "-o", work.file("b.blk")});
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_EQ(run({"verify", "--", work.file("b.blk")}).code, 0);
}

// Starts the program with `args`, sends SIGINT once `delay` has passed, and returns its
// exit status and the seconds it took to end after the signal.
std::pair<int, double> interrupt_after(const std::vector<std::string>& args, std::chrono::milliseconds delay) {
  // argv points into the strings of args, which stay alive until the spawn has copied them.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go to /dev/null, so the child's messages do not mix with the test's.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawn takes argv[0] as a path and does not search PATH. If it fails, the result is {-1,
  // 0}.
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, 0};
  std::this_thread::sleep_for(delay);
  // The time is measured from the signal, not from the start of the child.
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
  // A child ended by a signal, including the SIGKILL above, reports -1 instead of an exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds};
}

// Ctrl+C during a long compression and during a walk that would take very long (a
// diamond of links: every level doubles the paths): the program ends at once, exit code
// 130, with no output and no temporary file left. Unmended, the compression ended only
// with the whole frame (tens of seconds here) and the walk only when done.
TEST(Cli, AnInterruptStopsPackingAtOnceLeavingNothing) {
  temp_dir work;
  make_file(work.file("m.dll"), pattern(10));
  // 48 << 20 is 48 MiB, compressed at level 19, so packing is still running when the signal
  // arrives after 700 ms.
  make_file(work.file("big/data.bin"), pattern(48 << 20, 3));
  std::string level = "--level=19";
  std::string diamond = work.file("diamond");
  // Levels d0 to d30 each link both a and b to the next level, so d0 reaches d31 along 2^31 paths.
  for (int depth = 0; depth <= 30; ++depth) {
    std::string folder = diamond + "/d" + std::to_string(depth);
    make_file(folder + "/file.txt", pattern(10, static_cast<unsigned>(depth)));
    for (const char* side : {"/a", "/b"}) {
      std::string next = diamond + "/d" + std::to_string(depth + 1);
      ASSERT_EQ(symlink(next.c_str(), (folder + side).c_str()), 0);
    }
  }
  // d31 gets its file as well, so the links of d30 point at a real folder.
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
    // 130 is 128 plus SIGINT's number, 2. args[6] tells the two cases apart in a failure message.
    EXPECT_EQ(code, 130) << args[6];
    // A bound far above the half second it takes, far below the unmended run.
    EXPECT_LT(seconds, 4.0) << args[6];
    // The out folder must still be empty after each case, since both outputs are written there.
    EXPECT_EQ(testing::tree(work.file("out")).size(), 0u) << "an output or a temporary file was left";
  }
}

TEST(Cli, TheProgramReportsExitCodes) {
  EXPECT_EQ(testing::run_process({ONEFILE_PACK_PROGRAM, "--help"}).code, 0);
  cli_result usage = testing::run_process({ONEFILE_PACK_PROGRAM, "pack"});
  // usage.out must start with the message, followed at once by pack's own usage.
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out.rfind("onefile-pack: pack needs --main FILE\nUsage: onefile-pack pack --main FILE", 0), 0u)
      << usage.out;
  // A missing file is a usage error (2), while /dev/null exists but cannot be read as a block (1).
  EXPECT_EQ(testing::run_process({ONEFILE_PACK_PROGRAM, "verify", "/nonexistent/block"}).code, 2);
  EXPECT_EQ(testing::run_process({ONEFILE_PACK_PROGRAM, "verify", "/dev/null"}).code, 1);
}

// --version names the libzstd this program is built with, as dpkg knows the package now,
// and the one in the stub it carries (the whole build's check compares that with the source).
TEST(Cli, VersionNamesBothLibzstds) {
  // The expected Debian version is read from dpkg when the test runs, not written into the test.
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

  // --version takes no arguments, so an extra one is a usage error with one message.
  cli_result wrong = run({"--version", "extra"});
  EXPECT_EQ(wrong.code, 2);
  expect_one_message(wrong);
}

}  // namespace
}  // namespace onefile
