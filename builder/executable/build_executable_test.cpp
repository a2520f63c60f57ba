/*
 * Drives the onefile-pack command line end to end through the test helper run, and calls
 * resolve_identity and check_identity directly. The Build fixture lays out a small application in
 * a temporary directory: a minimal DLL as the main module and one data file. build_args turns an
 * output path into the basic build command. The tests read the results back with verify, list or
 * read_program_resources, and check that each refused build exits with status 2, names the bad
 * value and leaves no output file.
 */
#include "builder/executable/build_executable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "builder/base/error.h"
#include "builder/base/builtin_stub.h"
#include "builder/executable/program_resources.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

using testing::cli_result;
using testing::pattern;
using testing::run;
using testing::text_bytes;

// With every option null, company, product and description all become the output's file name
// without its directory and without its .exe, and the version is a fixed default. Given values are
// kept as they are, even an empty description. "a.b.exe" shows that only the final extension goes;
// "tool" shows that a name without one stays whole.
TEST(Identity, DefaultsComeFromTheOutputName) {
  app_identity identity = resolve_identity("out/dir/My App.exe", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(identity.product, "My App");
  EXPECT_EQ(identity.company, "My App");
  EXPECT_EQ(identity.description, "My App");
  EXPECT_EQ(identity.version, "1.2.10.0");
  std::string company = "Acme", product = "Tool", version = "3", description = "";
  identity = resolve_identity("x.exe", &company, &product, &version, &description);
  EXPECT_EQ(identity.company, "Acme");
  EXPECT_EQ(identity.product, "Tool");
  EXPECT_EQ(identity.version, "3");
  EXPECT_EQ(identity.description, "");
  EXPECT_EQ(resolve_identity("tool", nullptr, nullptr, nullptr, nullptr).product, "tool");
  EXPECT_EQ(resolve_identity("a.b.exe", nullptr, nullptr, nullptr, nullptr).product, "a.b");
}

// check_identity throws usage_error in three cases: a text that is not valid UTF-8, a version with
// five dotted parts, or an output name that is not valid UTF-8. The defaults pass.
TEST(Identity, RefusesTextsThatCannotBeCarried) {
  app_identity good = resolve_identity("x.exe", nullptr, nullptr, nullptr, nullptr);
  EXPECT_NO_THROW(check_identity(good, "x.exe"));
  app_identity bad_text = good;
  bad_text.company = "bad\xFF";
  EXPECT_THROW(check_identity(bad_text, "x.exe"), usage_error);
  app_identity bad_version = good;
  bad_version.version = "1.2.3.4.5";
  EXPECT_THROW(check_identity(bad_version, "x.exe"), usage_error);
  EXPECT_THROW(check_identity(good, "bad\xFF.exe"), usage_error);
}

class Build : public ::testing::Test {
 protected:
  // Gives each test a main module and a file under app, so build_args can name both --main and
  // --dir.
  void SetUp() override {
    bytes dll = testing::minimal_pe(0x8664, true, {"run_code"});
    testing::make_file(work_.file("app/main.dll"), dll);
    testing::make_file(work_.file("app/data/readme.txt"), text_bytes("hello"));
  }
  std::vector<std::string> build_args(const std::string& output) const {
    return {"build", "--main", work_.file("app/main.dll"), "--dir", work_.file("app"), "-o", output};
  }

  // A fresh temporary directory per test; the tests reach their files through work_.file.
  temp_dir work_;
};

// A given block goes in exactly as it is, even empty or broken; `verify` then reports
// what is wrong with it, found through the executable's descriptor.
TEST_F(Build, TakesAGivenBlockExactlyEvenWhenItIsBroken) {
  // Neither block is valid: one is empty, and the other is text that merely begins with the tag
  // letters.
  for (const bytes& block : {bytes{}, text_bytes("QZY but not really a block at all")}) {
    write_file(work_.file("given.bin"), block.data(), block.size());
    cli_result built = run({"build", "--block", work_.file("given.bin"), "-o", work_.file("b.exe")});
    ASSERT_EQ(built.code, 0) << built.err;
    bytes exe = read_file(work_.file("b.exe"));
    // std::search with an empty needle returns the start of the haystack, so the empty block is
    // checked only through verify.
    if (!block.empty()) {
      EXPECT_NE(std::search(exe.begin(), exe.end(), block.begin(), block.end()), exe.end());
    }
    cli_result verified = run({"verify", work_.file("b.exe")});
    // verify exits with 1 and prefixes its report with the executable's path.
    EXPECT_EQ(verified.code, 1);
    EXPECT_NE(verified.err.find(work_.file("b.exe") + ": "), std::string::npos) << verified.err;
  }
}

// An executable given as another's block is carried whole, but its block is not where
// the outer launcher reads: verify and list say so instead of reporting the inner block.
TEST_F(Build, AnExecutableCarryingAnotherIsNotVerifiedByTheInnerBlock) {
  // The inner executable is a normal build and verifies. Used as the outer's block, it sits in the
  // outer's .payload, which find_descriptor skips. So only the outer descriptor counts, and it
  // points at bytes that start as an executable, not as a block.
  cli_result inner = run(build_args(work_.file("inner.exe")));
  ASSERT_EQ(inner.code, 0) << inner.err;
  cli_result outer = run({"build", "--block", work_.file("inner.exe"), "-o", work_.file("outer.exe")});
  ASSERT_EQ(outer.code, 0) << outer.err;
  EXPECT_EQ(run({"verify", work_.file("inner.exe")}).code, 0);
  for (const char* command : {"verify", "list"}) {
    cli_result result = run({command, work_.file("outer.exe")});
    EXPECT_EQ(result.code, 1) << command;
    EXPECT_NE(result.err.find("not a payload block: it does not start with \"QZY\""), std::string::npos)
        << result.err;
    // Nothing goes to standard output when the block is refused.
    EXPECT_EQ(result.out, "") << command;
  }
}

// --stub writes from another stub: here a copy of the built-in one, which gives the very
// same bytes; a file that is no usable stub is refused.
TEST_F(Build, AnotherStubOnRequest) {
  write_file(work_.file("stub.exe"), onefile_builtin_stub, onefile_builtin_stub_size);
  std::vector<std::string> with_stub = build_args(work_.file("x/one.exe"));
  with_stub.insert(with_stub.end(), {"--stub", work_.file("stub.exe")});
  // Each build goes to its own directory under the same file name, because the name is written
  // into the version resource. The placeholder file makes the directory exist.
  testing::make_file(work_.file("x/keep"), {});
  ASSERT_EQ(run(with_stub).code, 0);
  testing::make_file(work_.file("y/keep"), {});
  ASSERT_EQ(run(build_args(work_.file("y/one.exe"))).code, 0);
  EXPECT_EQ(read_file(work_.file("x/one.exe")), read_file(work_.file("y/one.exe")));
}

// What a build writes is what run mode reads back from a program: the texts, the file
// and product versions apart, the copyright and the manifest's execution level (given,
// from the option, or a manifest of one's own).
TEST_F(Build, WritesWhatRunModeReadsBackFromAProgram) {
  // 72 is the byte length of this manifest text; its level must come through into the built
  // program.
  write_file(work_.file("own.manifest"), "<assembly><requestedExecutionLevel level='highestAvailable'/></assembly>",
             72);
  // Each row pairs the options that choose the execution level with the level that must be read
  // back. The first row gives none, so the default applies.
  struct row {
    std::vector<std::string> args;
    const char* level;
  } rows[] = {
      {{}, "asInvoker"},
      {{"--uac-admin"}, "requireAdministrator"},
      {{"--execution-level", "highestAvailable"}, "highestAvailable"},
      {{"--manifest", work_.file("own.manifest")}, "highestAvailable"},
  };
  for (const row& r : rows) {
    std::string exe = work_.file("texts.exe");
    std::vector<std::string> args = build_args(exe);
    args.insert(args.end(), {"--company", "Acme Inc.", "--product", "Tool", "--description", "Does it",
                             "--copyright", "(c) 2026 Acme Inc.", "--version", "9", "--file-version", "5.0.1.7",
                             "--product-version", "2026.6"});
    args.insert(args.end(), r.args.begin(), r.args.end());
    cli_result built = run(args);
    ASSERT_EQ(built.code, 0) << built.err;
    bytes data = read_file(exe);
    program_resources found = read_program_resources(data.data(), data.size());
    EXPECT_EQ(found.company, "Acme Inc.");
    EXPECT_EQ(found.product, "Tool");
    EXPECT_EQ(found.description, "Does it");
    EXPECT_EQ(found.copyright, "(c) 2026 Acme Inc.");
    EXPECT_EQ(found.file_version, "5.0.1.7");
    // The version read back comes from --product-version, not from --version 9.
    EXPECT_EQ(found.version, "2026.6");
    EXPECT_EQ(found.execution_level, r.level) << r.level;
    // The launcher's descriptor holds the company's path-safe form ("Acme Inc", no dot).
    bytes safe;
    // The company is searched for as little-endian UTF-16 ending in a zero unit. Pushing each char
    // and then a zero byte is correct only because these characters are ASCII.
    for (char16_t c : std::u16string(u"Acme Inc")) safe.insert(safe.end(), {static_cast<unsigned char>(c), 0});
    safe.insert(safe.end(), {0, 0});
    EXPECT_NE(std::search(data.begin(), data.end(), safe.begin(), safe.end()), data.end());
    // Removing the output means no row starts with the previous row's executable in place.
    unlink(exe.c_str());
  }
}

// Each case must exit with status 2, put its message on standard error and leave never.exe absent,
// which access with F_OK confirms.
TEST_F(Build, FailsCleanlyWithoutLeavingAnOutput) {
  std::string exe = work_.file("never.exe");
  write_file(work_.file("notes.txt"), "notes", 5);
  struct failure {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const failure cases[] = {
      {{"--version", "1.2.3.4.5"}, 2, "more than 4 parts"},
      {{"--company", "bad\xFF"}, 2, "--company is not valid UTF-8"},
      {{"--stub", work_.file("notes.txt")}, 2, "the launcher stub " + work_.file("notes.txt") + " is not a PE file"},
      {{"--stub", work_.file("app/main.dll")}, 2, "is not a program (a DLL"},
      {{"--stub", work_.file("none.exe")}, 2, "--stub " + work_.file("none.exe") + " does not exist"},
      {{"--icon", work_.file("notes.txt")}, 2, work_.file("notes.txt") + ": not an icon file: no ICO header"},
      // Each new option names itself and the value it cannot honour.
      {{"--copyright", "(c) 2026\nAcme"}, 2, "--copyright holds a control character"},
      {{"--file-version", "1.70000"}, 2, "--file-version \"1.70000\": each part must be 0..65535"},
      {{"--product-version", "2024-06"}, 2, "--product-version \"2024-06\": parts must be decimal numbers"},
      {{"--version", "1", "--product-version", ""}, 2, "--product-version \"\" has an empty part"},
      {{"--execution-level", "admin"}, 2, "--execution-level must be asInvoker, highestAvailable or "
                                          "requireAdministrator, not admin"},
      {{"--manifest", work_.file("notes.txt")}, 2, "--manifest " + work_.file("notes.txt") +
                                                        " is not a manifest Windows can read: line 1: text before"},
      {{"--manifest", work_.file("good.manifest"), "--uac-admin"}, 2, "with --manifest " +
                                                                           work_.file("good.manifest")},
      {{"--uac-admin", "--execution-level", "asInvoker"}, 2, "--execution-level given twice (or with its opposite)"},
      {{"--uac-admin=yes"}, 2, "--uac-admin takes no value"},
      {{"--manifest", exe}, 2, "--manifest " + exe + " does not exist"},
  };
  // The table only names good.manifest. The file is written before the loop, so the --uac-admin
  // case fails on the conflict, not on a missing file. The last case uses never.exe itself as the
  // manifest, and that file never exists.
  write_file(work_.file("good.manifest"), "<assembly/>", 11);
  for (const failure& c : cases) {
    std::vector<std::string> args = build_args(exe);
    args.insert(args.end(), c.args.begin(), c.args.end());
    cli_result result = run(args);
    EXPECT_EQ(result.code, c.code) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_NE(access(exe.c_str(), F_OK), 0);
  }
  // Without --dir, a main module that is not a PE file gives exactly one line on standard error,
  // prefixed with the program name.
  cli_result not_dll = run({"build", "--main", work_.file("notes.txt"), "-o", exe});
  EXPECT_EQ(not_dll.code, 2);
  EXPECT_EQ(not_dll.err, "onefile-pack: the main module " + work_.file("notes.txt") +
                             " is not a PE file (no MZ header)\n");
  EXPECT_NE(access(exe.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace onefile
