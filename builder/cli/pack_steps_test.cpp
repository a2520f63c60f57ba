#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "builder/cli/cli.h"

#include "builder/cli/cli_test_support.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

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


}  // namespace
}  // namespace onefile
