/*
 * Tests the `info` command end to end through the command-line runner, along with two helpers it
 * relies on: JSON string escaping and reading the manifest's execution level. Executables are
 * built with `build` or `pack` in a temporary folder, then `info` and `list` are run on them and
 * their outputs compared. The cases are a run-mode launcher with a cache, a per-run windowed
 * launcher, programs with different machine and .NET headers, a real 32-bit program, a bare block
 * and a truncated executable.
 */
#include "builder/inspect/audit.h"

#include <gtest/gtest.h>

#include "builder/executable/manifest.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

using testing::cli_result;
using testing::make_file;
using testing::run;

TEST(Audit, JsonStringsEscapeAllAParserOrATerminalCouldMisread) {
  const struct {
    std::u16string text;
    const char* json;
  } cases[] = {
      {u"plain name.txt", "\"plain name.txt\""},
      {u"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {u"\x01\t\n\x1F", "\"\\u0001\\u0009\\u000A\\u001F\""},
      {u"\x7F\x80\x9F", "\"\\u007F\\u0080\\u009F\""},         // DEL and C1 controls
      {u"a\u202Etxt.exe", "\"a\\u202Etxt.exe\""},             // a bidirectional override
      {u"\u00E9\u65E5", "\"\\u00E9\\u65E5\""},                // any other non-ASCII too
      {u"\U0001D11E", "\"\\uD834\\uDD1E\""},                  // a pair, unit by unit
      {std::u16string(1, u'\xD800') + u"x", "\"\\uD800x\""},  // an unpaired surrogate
      {u"", "\"\""},
  };
  // Each output must equal the expected JSON text exactly, including the surrounding quotes, and
  // stay pure ASCII.
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.json);
}

TEST(Audit, TheManifestsExecutionLevel) {
  const struct {
    const char* xml;
    std::optional<std::string> level;
  } cases[] = {
      {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>", "asInvoker"},
      {"<requestedExecutionLevel uiAccess='false' level='requireAdministrator'></requestedExecutionLevel>",
       "requireAdministrator"},
      {"<requestedExecutionLevel\n  level = \"highestAvailable\"/>", "highestAvailable"},
      {"<requestedExecutionLevel xlevel=\"no\" level=\"asInvoker\"/>", "asInvoker"},
      {"<assembly><trustInfo/></assembly>", std::nullopt},  // no element: Windows's default
      {"<requestedExecutionLevel uiAccess=\"false\"/><x level=\"no\"/>", std::nullopt},
      {"<requestedExecutionLevel level=\"cut", std::nullopt},
  };
  // Read by the manifest reader the builder checks --manifest with: a whole manifest.
  for (const auto& c : cases) {
    // The manifest reader takes a whole manifest, so fragments are wrapped in an <assembly>
    // element unless they already start with one.
    std::string xml = c.xml[0] == '<' && std::string(c.xml).rfind("<assembly>", 0) == 0
                          ? std::string(c.xml)
                          : "<assembly>" + std::string(c.xml) + "</assembly>";
    // A `level` attribute only counts on the requestedExecutionLevel element. "xlevel" does not
    // match it, and a value cut off before its closing quote gives nullopt.
    EXPECT_EQ(manifest_execution_level(xml), c.level) << xml;
  }
}

// A run-mode executable with a cache: every setting is shown before the entries, the
// program and PATH folder as --dir spells them, whatever case the command line used.
TEST(Audit, InfoShowsWhatTheExecutableWillDoBeforeItsEntries) {
  temp_dir work;
  make_file(work.file("app/Bin/App.exe"), testing::importing_pe(false, {"KERNEL32.dll"}));
  make_file(work.file("app/Bin/x.txt"), testing::text_bytes("x"));
  // The program is named "bin/app.EXE" while the file on disk is "Bin/App.exe". The expected
  // output shows the name as it is on disk, so matching ignores case.
  cli_result built = run({"build",
                          "--run",
                          "bin/app.EXE",
                          "--dir",
                          work.file("app"),
                          "-o",
                          work.file("out.exe"),
                          "--arg",
                          "say \"hi\"",
                          "--env",
                          "A=1",
                          "--prepend-path",
                          "BIN",
                          "--workdir",
                          "program",
                          "--company",
                          "Me",
                          "--product",
                          "Tool",
                          "--version",
                          "2.1",
                          "--unpack-template",
                          "{CACHE_DIR}\\Me\\Tool",
                          "--app-id",
                          "me.tool",
                          "--unpack-root-env",
                          "TOOL_ROOT",
                          "--first-start-message",
                          "Unpacking Tool, once",
                          "--level",
                          "1"});
  ASSERT_EQ(built.code, 0) << built.err;
  cli_result info = run({"info", work.file("out.exe")});
  ASSERT_EQ(info.code, 0) << info.err;
  // Both identities vary from build to build, so they are cut from the output: 19 characters of
  // label, then 32 of hex.
  size_t identity_at = info.out.find("  cache identity   ");
  ASSERT_NE(identity_at, std::string::npos) << info.out;
  std::string identity = info.out.substr(identity_at + 19, 32);
  size_t build_at = info.out.find("  build identity   ");
  ASSERT_NE(build_at, std::string::npos) << info.out;
  std::string build = info.out.substr(build_at + 19, 32);
  EXPECT_EQ(build.find_first_not_of("0123456789abcdef"), std::string::npos) << build;
  // The build identity and the cache identity are different values.
  EXPECT_NE(build, identity);
  std::string app = std::to_string(testing::importing_pe(false, {"KERNEL32.dll"}).size());
  cli_result listed = run({"list", work.file("out.exe")});
  // The part of `list` output before its run mode section is the listing that `info` ends with.
  std::string entries = listed.out.substr(0, listed.out.find("run mode:"));
  EXPECT_EQ(info.out,
            "launcher:\n"
            "  subsystem        console\n"
            "  unpacks          into a cache, kept from run to run\n"
            "  unpack template  \"{CACHE_DIR}\\Me\\Tool\"\n"
            "  cache identity   " +
                identity +
                "\n"
                "  app id           \"me.tool\"\n"
                "  build identity   " +
                build +
                "\n"
                "  root variable    \"TOOL_ROOT\"\n"
                "  first start line \"Unpacking Tool, once\"\n"
                "  progress window  none (a console launcher)\n"
                "  company          \"Me\"\n"
                "  product          \"Tool\"\n"
                "  version          \"2.1\"\n"
                "  file version     \"2.1\"\n"
                "  product version  \"2.1\"\n"
                "  description      \"Tool\"\n"
                "  copyright        (none)\n"
                "  execution level  \"asInvoker\"\n"
                "run mode:\n"
                "  program          \"Bin\\App.exe\"\n"
                "  argument         \"say \\x22hi\\x22\"\n"
                "  variable         \"A=1\"\n"
                "  PATH adds        \"Bin\"\n"
                "  workdir          program\n"
                "  subsystem        console\n"
                "  architecture     x86-64\n"
                "rebuild (in its folder, in a POSIX shell; the compression level is not recorded: 9 unless --level is "
                "added):\n"
                "  onefile-pack extract out.exe rebuilt/files\n"
                "  onefile-pack build --run Bin/App.exe --dir rebuilt/files --arg 'say \"hi\"' --env A=1 "
                "--prepend-path Bin --workdir program -o rebuilt/out.exe --product Tool --company Me --version 2.1 "
                "--unpack-template '{CACHE_DIR}\\Me\\Tool' --unpack-root-env TOOL_ROOT --first-start-message 'Unpacking Tool, once' "
                "--app-id me.tool\n"
                "entries:\n" +
                entries);
  EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos) << identity;

  // A per-run build around a main module, windowed: no cache facts, no run mode.
  make_file(work.file("main.dll"), testing::pattern(100));
  // `pack --main` makes a bare block, which `build --block` then wraps as a windowed launcher with
  // the default per-run template.
  ASSERT_EQ(run({"pack", "--main", work.file("main.dll"), "-o", work.file("plain.blk")}).code, 0);
  ASSERT_EQ(
      run({"build", "--block", work.file("plain.blk"), "-o", work.file("plain.exe"), "--windowed"}).code, 0);
  cli_result plain = run({"info", work.file("plain.exe")});
  ASSERT_EQ(plain.code, 0) << plain.err;
  size_t plain_build_at = plain.out.find("  build identity   ");
  ASSERT_NE(plain_build_at, std::string::npos) << plain.out;
  std::string plain_build = plain.out.substr(plain_build_at + 19, 32);
  // The build identity differs here because the block differs.
  EXPECT_NE(plain_build, build) << "another block, another build";
  // Only the launcher lines before "company" are compared. Cache identity and app id must be
  // missing because the template is per run.
  EXPECT_EQ(plain.out.substr(0, plain.out.find("  company")),
            "launcher:\n"
            "  subsystem        windowed\n"
            "  unpacks          per run, deleted at its end\n"
            "  unpack template  \"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}\" (the default)\n"
            "  build identity   " +
                plain_build +
                "\n"
                "  root variable    (none)\n"
            "  first start line (none)\n"
            "  progress window  on a slow first start\n");
  EXPECT_EQ(plain.out.find("run mode"), std::string::npos);
  cli_result json = run({"info", "--json", work.file("plain.exe")});
  EXPECT_NE(json.out.find("\"unpacks\": \"per-run\""), std::string::npos) << json.out;
  // In JSON, the per-run launcher still writes cache_identity, as null.
  EXPECT_NE(json.out.find("\"cache_identity\": null"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"first_start_message\": null"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"progress_window\": true"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"run\": null"), std::string::npos) << json.out;
}

// Run mode's program is read back from the payload: its machine and .NET header.
TEST(Audit, InfoShowsTheProgramsArchitecture) {
  temp_dir work;
  // Builds a test program for the given machine. A nonzero `clr_flags` adds a .NET header carrying
  // those flags.
  auto program = [](uint16_t machine, uint32_t clr_flags) {
    bytes pe = testing::importing_pe(false, {"KERNEL32.dll"}, {}, machine);
    if (clr_flags != 0) {
      auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) pe[at + i] = static_cast<unsigned char>(v >> (8 * i));
      };
      // The directory entry's place depends on the machine: 96 further bytes for 0x014C and 112
      // for any other, then 14 entries of 8 bytes each.
      size_t clr = 0x98 + (machine == 0x014C ? 96 : 112) + 8 * 14;
      // The entry points at offset 0x1800 with size 72, and the flags word is written 16 bytes
      // into that area.
      put32(clr, 0x1800);
      put32(clr + 4, 72);
      put32(0x1800 + 16, clr_flags);
    }
    return pe;
  };
  struct {
    bytes pe;
    const char* shown;
  } cases[] = {
      {program(0x014C, 0), "x86"},
      {program(0x014C, 0x1), ".NET any CPU"},
      {program(0x014C, 0x3), ".NET x86"},
      {program(0x8664, 0x1), ".NET x64"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same app.exe and out.exe, so every `info` run reads only that
    // case's build.
    make_file(work.file("app/app.exe"), c.pe);
    cli_result built = run({"build", "--run", "app.exe", "--dir", work.file("app"), "-o", work.file("out.exe")});
    ASSERT_EQ(built.code, 0) << c.shown << built.err;
    cli_result info = run({"info", work.file("out.exe")});
    // The architecture line must follow the program's subsystem line directly.
    EXPECT_NE(info.out.find("  subsystem        console\n  architecture     " + std::string(c.shown) + "\n"),
              std::string::npos)
        << info.out;
    cli_result json = run({"info", "--json", work.file("out.exe")});
    EXPECT_NE(json.out.find("\"program_architecture\": \"" + std::string(c.shown) + "\"\n"), std::string::npos)
        << json.out;
  }

  // A real 32-bit program (the fuzz seed): its version texts and manifest's level carry
  // over as an x86-64 program's do.
  std::string seed = std::string(ONEFILE_SOURCE_DIR) + "/fuzz/corpus/program_resources/pe32-version-and-manifest";
  make_file(work.file("real/tiny32.exe"), read_file(seed));
  cli_result built = run({"build", "--run", "tiny32.exe", "--dir", work.file("real"), "-o", work.file("tiny.exe")});
  ASSERT_EQ(built.code, 0) << built.err;
  cli_result info = run({"info", work.file("tiny.exe")});
  for (const char* line : {"  company          \"Tiny Co\"\n", "  file version     \"1.2.3.4\"\n",
                           "  execution level  \"highestAvailable\"\n", "  architecture     x86\n"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
  }
}

// A block alone has no launcher; a damaged file gets the reading commands' error, and
// --json then writes nothing a script could take for a result.
TEST(Audit, ABlockAloneAndADamagedFile) {
  temp_dir work;
  make_file(work.file("main.dll"), testing::pattern(100));
  ASSERT_EQ(run({"pack", "--main", work.file("main.dll"), "-o", work.file("app.blk")}).code, 0);
  cli_result block = run({"info", work.file("app.blk")});
  ASSERT_EQ(block.code, 0) << block.err;
  // A bare block prints no launcher or run-mode section, only "entries:" followed by exactly what
  // `list` prints.
  EXPECT_EQ(block.out, "entries:\n" + run({"list", work.file("app.blk")}).out);
  EXPECT_NE(run({"info", "--json", work.file("app.blk")}).out.find("\"launcher\": null"), std::string::npos);

  ASSERT_EQ(run({"build", "--block", work.file("app.blk"), "-o", work.file("app.exe")}).code, 0);
  bytes exe = read_file(work.file("app.exe"));
  // Removing 64 bytes cuts into the block's trailer, so every reader of the block fails.
  bytes cut(exe.begin(), exe.end() - 64);  // into the block's trailer
  make_file(work.file("cut.exe"), cut);
  cli_result listed = run({"list", work.file("cut.exe")});
  ASSERT_EQ(listed.code, 1);
  // With or without --json, `info` must fail with the same exit code and error text as `list`.
  // Standard output must match `list`'s partial output in text mode and be empty with --json.
  for (const char* option : {"", "--json"}) {
    std::vector<std::string> args = {"info", work.file("cut.exe")};
    if (*option != '\0') args.insert(args.begin() + 1, option);
    cli_result info = run(args);
    EXPECT_EQ(info.code, 1) << option;
    EXPECT_EQ(info.err, listed.err) << option;
    EXPECT_EQ(info.out, *option == '\0' ? listed.out : "") << option;
  }
}

}  // namespace
}  // namespace onefile
