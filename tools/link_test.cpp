/*
 * Tests identity defaults and checks, the generated assembly, and whole builds. The assembly test
 * assembles the source with the cross tools and reads the object back through nm and objcopy. The
 * Build tests drive the command line through run or a child process, then inspect the executable
 * with objdump, windres and the verify and list commands. Each test skips when a tool or the
 * launcher kit is missing. The Build fixture gives every test an app folder holding a 70000-byte
 * main.dll and a 5-byte data/readme.txt, which the listing test expects to see again.
 */
#include "tools/link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "tools/error.h"
#include "tools/process.h"
#include "tools/test_support.h"

namespace onefile {
namespace {

using testing::cli_result;
using testing::pattern;
using testing::run;
using testing::text_bytes;

// Reads a whole file into a string so a tool's printed output can be searched with find.
std::string text_of(const std::string& path) {
  bytes content = read_file(path);
  return std::string(content.begin(), content.end());
}

// Counts matches by restarting one element past each match's start, so overlapping matches all
// count: "aa" in "aaa" gives 2.
size_t count_of(const bytes& haystack, const bytes& needle) {
  size_t n = 0;
  for (auto it = haystack.begin();
       (it = std::search(it, haystack.end(), needle.begin(), needle.end())) != haystack.end(); ++it) {
    ++n;
  }
  return n;
}

// Appends a zero unit, so a match also requires the text to end where the needle ends, as
// NUL-terminated UTF-16 texts in the executable do.
bytes utf16le(const std::u16string& text) {
  bytes out;
  for (char16_t unit : text) testing::append_u16(out, unit);
  testing::append_u16(out, 0);
  return out;
}

TEST(Identity, DefaultsComeFromTheOutputName) {
  app_identity identity = resolve_identity("out/dir/My App.exe", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(identity.product, "My App");
  EXPECT_EQ(identity.company, "My App");
  EXPECT_EQ(identity.description, "My App");
  EXPECT_EQ(identity.version, "1.2.10.0");
  // An explicitly given empty description stays empty instead of falling back to the product.
  std::string company = "Acme", product = "Tool", version = "3", description = "";
  identity = resolve_identity("x.exe", &company, &product, &version, &description);
  EXPECT_EQ(identity.company, "Acme");
  EXPECT_EQ(identity.product, "Tool");
  EXPECT_EQ(identity.version, "3");
  EXPECT_EQ(identity.description, "");
  // A name without an extension is taken whole, and only the last extension is dropped ("a.b.exe"
  // gives "a.b").
  EXPECT_EQ(resolve_identity("tool", nullptr, nullptr, nullptr, nullptr).product, "tool");
  EXPECT_EQ(resolve_identity("a.b.exe", nullptr, nullptr, nullptr, nullptr).product, "a.b");
}

TEST(Identity, RefusesTextsThatCannotBeCarried) {
  app_identity good = resolve_identity("x.exe", nullptr, nullptr, nullptr, nullptr);
  EXPECT_NO_THROW(check_identity(good, "x.exe"));
  app_identity bad_text = good;
  bad_text.company = "bad\xFF";
  EXPECT_THROW(check_identity(bad_text, "x.exe"), usage_error);
  app_identity bad_version = good;
  // Five dotted parts are one more than a version may have.
  bad_version.version = "1.2.3.4.5";
  EXPECT_THROW(check_identity(bad_version, "x.exe"), usage_error);
  EXPECT_THROW(check_identity(good, "bad\xFF.exe"), usage_error);
}

// The generated object, assembled for real: every symbol global and in read-only data,
// the block included byte for byte even from a path full of awkward characters, the
// length and the texts right behind it.
TEST(GeneratedObject, DefinesTheBlockAndTheTexts) {
  // The generated source is assembled for real, so the test needs the cross assembler and both
  // inspection tools.
  for (const char* tool : {"x86_64-w64-mingw32-as", "x86_64-w64-mingw32-nm", "x86_64-w64-mingw32-objcopy"}) {
    if (!testing::have_program(tool)) GTEST_SKIP() << "no " << tool;
  }
  temp_dir work;
  // The block's file name holds a quote, a backslash, a dollar sign, a newline and UTF-8 é, so the
  // source must quote the path correctly for the assembler to find the file.
  std::string block_path = work.file("we\"ird \\ na$me\n\xC3\xA9.bin");
  bytes block = pattern(37);
  write_file(block_path, block.data(), block.size());
  // The description is not one of the texts this object carries, so it never appears in the
  // expected bytes.
  app_identity identity{"Acme \xC3\x89", "Tool", "2.3.4", "unused here"};
  std::string source = assembly_source(block_path, block.size(), identity);
  write_file(work.file("p.s"), source.data(), source.size());
  run_program({"x86_64-w64-mingw32-as", "-o", work.file("p.o"), work.file("p.s")}, work.file("log"));

  run_program({"x86_64-w64-mingw32-nm", work.file("p.o")}, work.file("nm.txt"));
  std::string symbols = text_of(work.file("nm.txt"));
  for (const char* name :
       {"onefile_payload_block", "onefile_payload_block_size", "onefile_company_name", "onefile_product_name",
        "onefile_version", "onefile_file_version", "onefile_product_version"}) {
    // In nm output, an uppercase R marks a global symbol in a read-only data section.
    EXPECT_NE(symbols.find(std::string(" R ") + name + "\n"), std::string::npos) << name << "\n" << symbols;
  }

  run_program(
      {"x86_64-w64-mingw32-objcopy", "-O", "binary", "-j", ".rdata", work.file("p.o"), work.file("rdata")},
      work.file("log"));
  bytes rdata = read_file(work.file("rdata"));
  // Worked layout: the 37-byte block is padded to 40, and its 8-byte length then fills offsets 40
  // to 47.
  bytes expected = block;
  expected.resize(40, 0);  // the length is 8-aligned
  expected.resize(48, 0);
  testing::set_u64(expected, 40, block.size());
  // Expected order after the length: company, product, then the version once for each of the three
  // version symbols.
  for (const char16_t* text : {u"Acme \u00C9", u"Tool", u"2.3.4", u"2.3.4", u"2.3.4"}) {
    bytes wide = utf16le(text);
    expected.insert(expected.end(), wide.begin(), wide.end());
  }
  // Only the leading part of .rdata is compared, so trailing alignment padding does not fail the
  // test, while a short section still does.
  rdata.resize(std::min(rdata.size(), expected.size()));
  EXPECT_EQ(rdata, expected);
}

class Build : public ::testing::Test {
 protected:
  // A skip in SetUp also skips the test body.
  void SetUp() override {
    kit_ = testing::available_kit();
    if (kit_.empty())
      GTEST_SKIP() << "no launcher kit (build/kit/libonefile_launcher.a and friends): build the Windows side";
    testing::make_file(work_.file("app/main.dll"), pattern(70000));
    testing::make_file(work_.file("app/data/readme.txt"), text_bytes("hello"));
  }
  // --kit and its folder are kept as the last two arguments; FailsCleanlyWithoutLeavingAnOutput
  // relies on that order to replace them.
  std::vector<std::string> build_args(const std::string& output) const {
    return {"build", "--main", work_.file("app/main.dll"), "--dir", work_.file("app"), "-o", output,
            "--kit", kit_};
  }

  std::string kit_;
  temp_dir work_;
};

// Both builds use the same file name in different folders, so the texts derived from the output
// name match, and any byte difference would come from the build itself.
TEST_F(Build, TwoBuildsAreByteIdentical) {
  mkdir(work_.file("one").c_str(), 0777);
  mkdir(work_.file("two").c_str(), 0777);
  cli_result first = run(build_args(work_.file("one/app.exe")));
  ASSERT_EQ(first.code, 0) << first.err;
  cli_result second = run(build_args(work_.file("two/app.exe")));
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(read_file(work_.file("one/app.exe")), read_file(work_.file("two/app.exe")));
}

TEST_F(Build, ExecutableCarriesStackSizeResourcesAndTexts) {
  for (const char* tool : {"x86_64-w64-mingw32-objdump", "x86_64-w64-mingw32-windres"}) {
    if (!testing::have_program(tool)) GTEST_SKIP() << "no " << tool;
  }
  std::string exe = work_.file("Some App.exe");
  std::vector<std::string> args = build_args(exe);
  // The company text mixes accented Latin with a CJK character, and the description holds quotes,
  // which exercises UTF-16 conversion and quote escaping in the resource.
  for (const char* extra : {"--company", "Soci\xC3\xA9t\xC3\xA9 \xE6\x97\xA5", "--version", "4.5.6",
                            "--description", "Does \"things\""}) {
    args.push_back(extra);
  }
  cli_result built = run(args);
  ASSERT_EQ(built.code, 0) << built.err;

  // The linked headers should show the configured stack reserve, a zero timestamp (shown as the
  // epoch) and the console subsystem.
  run_program({"x86_64-w64-mingw32-objdump", "-p", exe}, work_.file("headers"));
  std::string headers = text_of(work_.file("headers"));
  EXPECT_NE(headers.find("SizeOfStackReserve\t0000000000968000"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Time/Date\t\tThu Jan  1 00:00:00 1970"), std::string::npos);
  EXPECT_NE(headers.find("Subsystem\t\t00000003"), std::string::npos);  // console

  run_program({"x86_64-w64-mingw32-windres", "-J", "coff", "-O", "rc", "-i", exe, "-o", work_.file("res.rc")},
              work_.file("log"));
  std::string rc = text_of(work_.file("res.rc"));
  // In rc text a quote inside a string is written twice, which is why the description appears with
  // doubled quotes.
  for (const char* piece :
       {"FILEVERSION 4, 5, 6, 0", "VALUE \"ProductName\", \"Some App\"", "VALUE \"FileVersion\", \"4.5.6\"",
        "VALUE \"ProductVersion\", \"4.5.6\"", "VALUE \"OriginalFilename\", \"Some App.exe\"",
        "VALUE \"InternalName\", \"Some App\"", "VALUE \"FileDescription\", \"Does \"\"things\"\"\"",
        "RT_MANIFEST", "requestedExecutionLevel"}) {
    EXPECT_NE(rc.find(piece), std::string::npos) << piece << "\n" << rc;
  }
  // The company name, exactly, in the resource and in the launcher's texts.
  bytes exe_bytes = read_file(exe);
  // Exactly two: once in the version resource and once among the launcher's text symbols.
  EXPECT_EQ(count_of(exe_bytes, utf16le(u"Soci\u00E9t\u00E9 \u65E5")), 2u);
  EXPECT_GE(count_of(exe_bytes, utf16le(u"4.5.6")), 5u);  // three symbols, two resource strings

  cli_result verified = run({"verify", exe});
  EXPECT_EQ(verified.code, 0) << verified.err;
  cli_result listed = run({"list", exe});
  EXPECT_EQ(listed.out, "70000  main.dll\n    5  data\\readme.txt\n2 entries, 70005 bytes\n");
}

TEST_F(Build, LinksAGivenBlockExactlyEvenWhenItIsBroken) {
  // An empty file and plain text are both linked unchanged, because build does not check a block
  // given with --block.
  for (const bytes& block : {bytes{}, text_bytes("QZY but not really a block at all")}) {
    write_file(work_.file("given.bin"), block.data(), block.size());
    cli_result built =
        run({"build", "--block", work_.file("given.bin"), "-o", work_.file("b.exe"), "--kit", kit_});
    ASSERT_EQ(built.code, 0) << built.err;
    bytes exe = read_file(work_.file("b.exe"));
    // An empty block would leave only eight zero bytes to search for, which could match anywhere,
    // so its layout is not checked.
    if (!block.empty()) {
      bytes with_size = block;
      // Worked example: the 33-byte text is padded to 40 and followed by 8 bytes holding 33, which
      // gives 48 bytes that must occur exactly once.
      with_size.resize((block.size() + 7) / 8 * 8, 0);
      with_size.resize(with_size.size() + 8);
      testing::set_u64(with_size, with_size.size() - 8, block.size());
      EXPECT_EQ(count_of(exe, with_size), 1u);
    }
    cli_result verified = run({"verify", work_.file("b.exe")});
    EXPECT_EQ(verified.code, 1);
    // Verify fails in both cases, reporting a missing block for the empty one and a trailer
    // mismatch for the text.
    const char* expected = block.empty() ? "no payload block where the launcher reads it" : "the trailer says";
    EXPECT_NE(verified.err.find(expected), std::string::npos) << verified.err;
  }
}

// An executable linked in as another's block carries a good block, but not where the
// launcher reads: verify and list say so instead of reporting the inner block.
TEST_F(Build, AnExecutableCarryingAnotherIsNotVerifiedByTheInnerBlock) {
  cli_result inner = run(build_args(work_.file("inner.exe")));
  ASSERT_EQ(inner.code, 0) << inner.err;
  cli_result outer =
      run({"build", "--block", work_.file("inner.exe"), "-o", work_.file("outer.exe"), "--kit", kit_});
  ASSERT_EQ(outer.code, 0) << outer.err;
  EXPECT_EQ(run({"verify", work_.file("inner.exe")}).code, 0);
  for (const char* command : {"verify", "list"}) {
    cli_result result = run({command, work_.file("outer.exe")});
    EXPECT_EQ(result.code, 1) << command;
    EXPECT_NE(result.err.find("no payload block where the launcher reads it"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << command;
  }
}

TEST_F(Build, FindsTheKitBesideTheProgramOrThroughTheEnvironment) {
  // The kit is looked for in a "kit" folder inside the parent of the folder that holds the
  // program.
  std::string beside = dir_name(dir_name(ONEFILE_PACK_PROGRAM)) + "/kit";
  if (access((beside + "/libonefile_launcher.a").c_str(), R_OK) != 0) GTEST_SKIP() << "no kit in " << beside;
  // The caller's ONEFILE_KIT is saved and restored afterwards, so the variable does not leak into
  // other tests.
  const char* saved = std::getenv("ONEFILE_KIT");
  std::string saved_value = saved != nullptr ? saved : "";
  std::vector<std::string> args = {ONEFILE_PACK_PROGRAM,       "build", "--main",
                                   work_.file("app/main.dll"), "-o",    work_.file("found.exe")};
  // Without --kit or the variable, the kit beside the program is used; the work folder named
  // through the variable lacks the kit files, so that run must fail and name that folder.
  unsetenv("ONEFILE_KIT");
  cli_result found = testing::run_process(args);
  setenv("ONEFILE_KIT", work_.path().c_str(), 1);
  cli_result from_env = testing::run_process(args);
  if (saved != nullptr) {
    setenv("ONEFILE_KIT", saved_value.c_str(), 1);
  } else {
    unsetenv("ONEFILE_KIT");
  }
  EXPECT_EQ(found.code, 0) << found.out;
  EXPECT_EQ(from_env.code, 1);
  EXPECT_NE(from_env.out.find("the launcher kit in " + work_.path() + " lacks"), std::string::npos)
      << from_env.out;
}

TEST_F(Build, FailsCleanlyWithoutLeavingAnOutput) {
  std::string exe = work_.file("never.exe");
  struct failure {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  // A missing kit exits with 1, while a bad option value exits with 2.
  const failure cases[] = {
      {{"--kit", work_.path()}, 1, "lacks libonefile_launcher.a"},
      {{"--version", "1.2.3.4.5"}, 2, "more than 4 parts"},
      {{"--company", "bad\xFF"}, 2, "--company is not valid UTF-8"},
  };
  for (const failure& c : cases) {
    std::vector<std::string> args = build_args(exe);
    // Dropping the fixture's own --kit pair means the option appears only once.
    if (c.args[0] == "--kit") args.resize(args.size() - 2);  // given once
    args.insert(args.end(), c.args.begin(), c.args.end());
    cli_result result = run(args);
    EXPECT_EQ(result.code, c.code) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // No output file may exist after any refused build.
    EXPECT_NE(access(exe.c_str(), F_OK), 0);
  }
  // A linker that fails: its name and its output in the message.
  setenv("ONEFILE_CXX", "false", 1);
  cli_result result = run(build_args(exe));
  unsetenv("ONEFILE_CXX");
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.err, "onefile-pack: false exited with code 1\n");
  EXPECT_NE(access(exe.c_str(), F_OK), 0);
  // An assembler that cannot be started is reported with the system's error text.
  setenv("ONEFILE_AS", "no-such-assembler-anywhere", 1);
  result = run(build_args(exe));
  unsetenv("ONEFILE_AS");
  EXPECT_EQ(result.err, "onefile-pack: cannot run no-such-assembler-anywhere: No such file or directory\n");
}

}  // namespace
}  // namespace onefile
