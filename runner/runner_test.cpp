/*
 * Tests the parts of the run-mode main module that need no process of their own: reading the
 * settings text, expanding the unpack directory token, splitting variables, choosing a startable
 * form of a long path, building the program's command line and PATH, and what each console event
 * makes the module do. Each test builds settings text the way the builder writes it with
 * settings_text, reads it with parse_run_settings and hands the result to the function it tests.
 * fake_short_form and fake_short_folder answer as GetShortPathNameW does, with lengths and forms
 * set through globals, so that each case chooses its short form or its lack of one.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "runner/command.h"
#include "runner/settings.h"

#include <shellapi.h>

namespace {

// Settings text as the builder writes it: each string and its NUL.
std::wstring settings_text(const std::vector<std::wstring>& strings) {
  // std::wstring keeps embedded NULs, so text.size() counts every terminator and is the unit count
  // parse_run_settings takes; {L"ab", L""} gives "ab\0\0", 4 units.
  std::wstring text;
  for (const std::wstring& s : strings) {
    text += s;
    text.push_back(L'\0');
  }
  return text;
}

// Must match kRunSettingsMagic character for character; a text that starts with any other version
// string is refused below.
const std::wstring kMagic = L"onefile-run-settings-v1";

TEST(RunSettings, ReadsEveryKeyInOrder) {
  // Every key appears, in the order the builder writes them; the closing L"" is the empty key that
  // ends the settings.
  std::wstring text = settings_text({kMagic, L"program", L"bin\\tool.exe", L"arg", L"{UNPACK_DIR}\\a", L"arg", L"",
                                     L"env", L"A=1", L"path", L"bin", L"path", L"", L"workdir", L"program",
                                     L"subsystem", L"console", L""});
  run_settings s;
  ASSERT_TRUE(parse_run_settings(text.data(), text.size(), &s));
  EXPECT_STREQ(s.program, L"bin\\tool.exe");
  ASSERT_EQ(s.arg_count, 2u);
  EXPECT_STREQ(s.args[0], L"{UNPACK_DIR}\\a");
  // An empty stored argument is kept as an argument of its own, not dropped.
  EXPECT_STREQ(s.args[1], L"");
  ASSERT_EQ(s.env_count, 1u);
  EXPECT_STREQ(s.env[0], L"A=1");
  // Only the count is checked here; the order and the meaning of the empty folder are checked in
  // PathPutsFoldersFirstInTheOrderGiven.
  ASSERT_EQ(s.path_count, 2u);
  EXPECT_STREQ(s.workdir, L"program");
  EXPECT_STREQ(s.subsystem, L"console");
}

// Each case breaks exactly one rule of the format, so the reason printed with a failure names the
// rule the parser let through.
TEST(RunSettings, RefusesWhatTheBuilderNeverWrites) {
  const std::wstring end = L"";
  struct {
    const char* why;
    std::wstring text;
  } cases[] = {
      {"no magic", settings_text({L"program", L"a.exe", L"workdir", L"inherit", L"subsystem", L"console", end})},
      {"another version", settings_text({L"onefile-run-settings-v2", L"program", L"a.exe", L"workdir", L"inherit",
                                         L"subsystem", L"console", end})},
      {"program not first", settings_text({kMagic, L"workdir", L"inherit", L"program", L"a.exe", L"subsystem",
                                           L"console", end})},
      {"no program", settings_text({kMagic, L"workdir", L"inherit", L"subsystem", L"console", end})},
      {"empty program", settings_text({kMagic, L"program", L"", L"workdir", L"inherit", L"subsystem", L"console", end})},
      {"two workdirs", settings_text({kMagic, L"program", L"a.exe", L"workdir", L"inherit", L"workdir", L"program",
                                      L"subsystem", L"console", end})},
      {"unknown workdir", settings_text({kMagic, L"program", L"a.exe", L"workdir", L"home", L"subsystem", L"console", end})},
      {"no subsystem", settings_text({kMagic, L"program", L"a.exe", L"workdir", L"inherit", end})},
      {"unknown subsystem", settings_text({kMagic, L"program", L"a.exe", L"workdir", L"inherit", L"subsystem",
                                           L"native", end})},
      // The module splits a variable at its first '=': there must be one, with a name before it.
      {"variable without '='", settings_text({kMagic, L"program", L"a.exe", L"env", L"NOVALUE", L"workdir", L"inherit",
                                              L"subsystem", L"console", end})},
      {"variable without a name", settings_text({kMagic, L"program", L"a.exe", L"env", L"=C:=x", L"workdir",
                                                 L"inherit", L"subsystem", L"console", end})},
      {"empty variable", settings_text({kMagic, L"program", L"a.exe", L"env", L"", L"workdir", L"inherit", L"subsystem",
                                        L"console", end})},
      {"unknown key", settings_text({kMagic, L"program", L"a.exe", L"workdir", L"inherit", L"subsystem", L"console",
                                     L"shell", L"1", end})},
      {"no end", settings_text({kMagic, L"program", L"a.exe", L"workdir", L"inherit", L"subsystem", L"console"})},
      {"bytes after the end", settings_text({kMagic, L"program", L"a.exe", L"workdir", L"inherit", L"subsystem",
                                             L"console", end, L"x"})},
  };
  for (const auto& c : cases) {
    run_settings s;
    EXPECT_FALSE(parse_run_settings(c.text.data(), c.text.size(), &s)) << c.why;
    // A refused text leaves env null, so a failed parse leaves no variable table behind.
    EXPECT_EQ(s.env, nullptr) << c.why;
  }
  // A value cut off before its NUL.
  std::wstring cut = settings_text({kMagic, L"program", L"a.exe"});
  // pop_back removes the NUL after "a.exe", so the value runs to the end of the units with no
  // terminator and the parser has to stop at the count it was given.
  cut.pop_back();
  run_settings s;
  EXPECT_FALSE(parse_run_settings(cut.data(), cut.size(), &s));
}

// The token is replaced only where all of "{UNPACK_DIR}" appears exactly; in "{{UNPACK_DIR}}" it
// starts at the second brace, so the result is "{" + directory + "}". The directory is inserted as
// it is, without quoting, even with its space.
TEST(RunSettings, ReplacesOnlyTheUnpackDirectoryToken) {
  struct {
    const wchar_t* value;
    const wchar_t* expanded;
  } cases[] = {
      {L"{UNPACK_DIR}\\app\\main.js", L"C:\\t\\u 1\\app\\main.js"},
      {L"{UNPACK_DIR};{UNPACK_DIR}", L"C:\\t\\u 1;C:\\t\\u 1"},
      {L"{\"a\":{\"b\":[1,{}]}}", L"{\"a\":{\"b\":[1,{}]}}"},  // JSON passes untouched
      {L"{UNPACK_DIR", L"{UNPACK_DIR"},
      {L"{unpack_dir}", L"{unpack_dir}"},  // the token is exact, case included
      {L"{{UNPACK_DIR}}", L"{C:\\t\\u 1}"},
      {L"{TEMP}\\x", L"{TEMP}\\x"},  // not a template: no other name is known
      {L"", L""},
  };
  for (const auto& c : cases) {
    wchar_t buffer[256];
    wide_span out{buffer, 256, 0};
    out.clear();
    ASSERT_TRUE(append_expanded(out, c.value, L"C:\\t\\u 1")) << c.value;
    EXPECT_STREQ(buffer, c.expanded);
  }
  // One unit short of room: nothing is left half written.
  wchar_t small[8];
  // small holds 8 units: after "x", "C:\abcd" would take the 7 remaining units and leave none for
  // the NUL, so it is refused and the buffer still reads "x"; "C:\abc" needs 6 units plus the NUL
  // and fits exactly.
  wide_span out{small, 8, 0};
  out.clear();
  out.try_append(L'x');
  EXPECT_FALSE(append_expanded(out, L"{UNPACK_DIR}", L"C:\\abcd"));
  EXPECT_STREQ(small, L"x");
  EXPECT_TRUE(append_expanded(out, L"{UNPACK_DIR}", L"C:\\abc"));
  EXPECT_STREQ(small, L"xC:\\abc");
}

// Only the first '=' separates the name, and only the value is expanded.
TEST(RunSettings, VariablesSplitAtTheFirstEquals) {
  struct {
    const wchar_t* entry;
    const wchar_t* name;
    const wchar_t* value;
  } cases[] = {
      {L"A=1", L"A", L"1"},
      {L"EMPTY=", L"EMPTY", L""},
      {L"OPTS=a=b;c", L"OPTS", L"a=b;c"},
      {L"HOME={UNPACK_DIR}\\x", L"HOME", L"C:\\u\\x"},
  };
  for (const auto& c : cases) {
    wchar_t name[16], value[16];
    wide_span n{name, 16, 0}, v{value, 16, 0};
    ASSERT_TRUE(split_variable(c.entry, L"C:\\u", n, v)) << c.entry;
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(value, c.value);
  }
  wchar_t name[4], value[4];
  wide_span n{name, 4, 0}, v{value, 4, 0};
  EXPECT_FALSE(split_variable(L"LONG=1", L"C:\\u", n, v));
  EXPECT_FALSE(split_variable(L"A={UNPACK_DIR}", L"C:\\u", n, v));
}

// The fake short form: `short_form_length` characters, or none when that is 0; the size it
// needs when the buffer is too small, as GetShortPathNameW answers.
size_t short_form_length;
// Returns 0 for "no short form"; when the buffer is too small it returns the size needed with the
// terminator, not the length, as GetShortPathNameW does.
uint32_t fake_short_form(const wchar_t*, wchar_t* buffer, uint32_t capacity) {
  if (short_form_length == 0) return 0;
  if (short_form_length + 1 > capacity) return static_cast<uint32_t>(short_form_length + 1);
  for (size_t i = 0; i < short_form_length; ++i) buffer[i] = L'S';
  buffer[short_form_length] = L'\0';
  return static_cast<uint32_t>(short_form_length);
}

// A path as long as `longest` is started by itself; one unit more needs a short form of at most
// `longest`; a short form one unit longer, or none at all, refuses the path.
TEST(RunSettings, PathsTooLongToStartByGoByTheirShortForms) {
  constexpr size_t kProgram = kLongestProgramPath, kDir = kLongestWorkingDirectory;
  struct {
    size_t longest, length, short_length;
    const char* result;  // "itself", "short" or "refused"
  } cases[] = {
      {kProgram, kProgram - 1, 0, "itself"},
      {kProgram, kProgram, 0, "itself"},
      {kProgram, kProgram + 1, 40, "short"},
      {kProgram, kProgram + 1, kProgram, "short"},
      {kProgram, kProgram + 1, kProgram + 1, "refused"},  // the short form is too long too
      {kProgram, 32000, 0, "refused"},                     // none (8.3 names off, or no such file)
      {kDir, kDir, 0, "itself"},
      {kDir, kDir + 1, kDir, "short"},
      {kDir, kDir + 1, kDir + 1, "refused"},
  };
  for (const auto& c : cases) {
    std::wstring path(c.length, L'p');
    short_form_length = c.short_length;
    wchar_t buffer[260];
    wide_span out{buffer, 260, 0};
    bool ok = startable_form(out, path.c_str(), c.longest, fake_short_form);
    // A result that equals the path itself counts as "itself"; any other accepted result comes
    // from the short form.
    std::string result = !ok ? "refused" : std::wstring(buffer) == path ? "itself" : "short";
    EXPECT_EQ(result, c.result) << c.longest << " " << c.length << " " << c.short_length;
    // On refusal nothing is left in the buffer, and every case leaves a NUL at out.length.
    EXPECT_EQ(out.length, ok ? (result == "short" ? c.short_length : c.length) : 0u);
    EXPECT_EQ(buffer[out.length], L'\0');
  }
}

TEST(RunSettings, CommandLineSplitsBackIntoProgramStoredAndUserArguments) {
  std::wstring text = settings_text({kMagic, L"program", L"a.exe", L"arg", L"{UNPACK_DIR}\\s.js", L"arg", L"--x=\"q\"",
                                     L"workdir", L"inherit", L"subsystem", L"console", L""});
  run_settings s;
  ASSERT_TRUE(parse_run_settings(text.data(), text.size(), &s));
  // The user's text is passed on as typed, for the program's runtime to split.
  const wchar_t* typed = L"\"\" \"a b\" \"tail\\\\\" \u00e9\u4e2d \"\t\"";
  static wchar_t line[kProgramCommandLineCapacity];
  wide_span out{line, kProgramCommandLineCapacity, 0};
  ASSERT_TRUE(build_program_command_line(out, L"C:\\un pack\\a.exe", s, L"C:\\un pack", typed));
  // The program path and the expanded stored argument are quoted because they hold a space;
  // --x="q" is quoted with its inner quotes escaped; one blank separates the stored arguments from
  // the typed text.
  std::wstring expected_line = L"\"C:\\un pack\\a.exe\" \"C:\\un pack\\s.js\" \"--x=\\\"q\\\"\" ";
  EXPECT_EQ(std::wstring(line), expected_line + typed);
  int count = 0;
  // Splitting with CommandLineToArgvW must give back the program, both stored arguments and the
  // five typed ones: eight in all.
  wchar_t** split = CommandLineToArgvW(line, &count);
  std::vector<std::wstring> expected = {L"C:\\un pack\\a.exe", L"C:\\un pack\\s.js", L"--x=\"q\"", L"", L"a b",
                                        L"tail\\", L"\u00e9\u4e2d", L"\t"};
  ASSERT_EQ(count, static_cast<int>(expected.size())) << line;
  for (int i = 0; i < count; ++i) EXPECT_EQ(std::wstring(split[i]), expected[i]) << i;
  LocalFree(split);

  // Nothing typed: no trailing blank.
  ASSERT_TRUE(build_program_command_line(out, L"C:\\a.exe", s, L"C:\\u", L""));
  // Without spaces, the program path and s.js are written unquoted; an argument holding quotes is
  // still quoted.
  EXPECT_EQ(std::wstring(line), L"C:\\a.exe C:\\u\\s.js \"--x=\\\"q\\\"\"");

  // Too long for CreateProcessW: refused, not cut.
  std::wstring huge(kProgramCommandLineCapacity, L'x');
  EXPECT_FALSE(build_program_command_line(out, L"C:\\a.exe", s, L"C:\\u", huge.c_str()));
}

// Short forms as Windows makes them: every "te;mp" becomes "TE_MP~1"; with
// `short_forms_kept_long`, as on a volume without 8.3 names, the path itself.
bool short_forms_kept_long;
uint32_t fake_short_folder(const wchar_t* path, wchar_t* buffer, uint32_t capacity) {
  std::wstring form = path;
  // Replaces every occurrence, not just the first; when short forms are kept long the path comes
  // back unchanged.
  for (size_t at; !short_forms_kept_long && (at = form.find(L"te;mp")) != std::wstring::npos;) {
    form.replace(at, 5, L"TE_MP~1");
  }
  if (form.size() + 1 > capacity) return static_cast<uint32_t>(form.size() + 1);
  std::wcscpy(buffer, form.c_str());
  return static_cast<uint32_t>(form.size());
}

TEST(RunSettings, PathPutsFoldersFirstInTheOrderGiven) {
  std::wstring text = settings_text({kMagic, L"program", L"a.exe", L"path", L"bin", L"path", L"", L"workdir",
                                     L"inherit", L"subsystem", L"console", L""});
  run_settings s;
  ASSERT_TRUE(parse_run_settings(text.data(), text.size(), &s));
  wchar_t buffer[256], refused_buffer[256];
  wide_span out{buffer, 256, 0}, refused{refused_buffer, 256, 0};
  short_forms_kept_long = false;
  ASSERT_TRUE(build_path(out, s, L"C:\\u", L"C:\\windows;C:\\x", fake_short_folder, refused));
  // Folders go first in the order given, the empty one standing for the unpack directory itself,
  // then the old PATH.
  EXPECT_STREQ(buffer, L"C:\\u\\bin;C:\\u;C:\\windows;C:\\x");
  // With an empty old PATH no ';' trails the last folder.
  ASSERT_TRUE(build_path(out, s, L"C:\\u", L"", fake_short_folder, refused));
  EXPECT_STREQ(buffer, L"C:\\u\\bin;C:\\u");

  // A ';' in the unpack directory (from the user's TEMP) would cut the entry in two.
  ASSERT_TRUE(build_path(out, s, L"C:\\te;mp\\u", L"C:\\x;y", fake_short_folder, refused));
  EXPECT_STREQ(buffer, L"C:\\TE_MP~1\\u\\bin;C:\\TE_MP~1\\u;C:\\x;y");
  EXPECT_EQ(refused.length, 0u);
  short_forms_kept_long = true;
  // With no short form free of ';', refused receives the long form of the first folder that holds
  // one.
  EXPECT_FALSE(build_path(out, s, L"C:\\te;mp\\u", L"C:\\x", fake_short_folder, refused));
  EXPECT_STREQ(refused_buffer, L"C:\\te;mp\\u\\bin");
  // So would one in a folder of the payload.
  std::wstring own = settings_text({kMagic, L"program", L"a.exe", L"path", L"lib\\te;mp", L"workdir", L"inherit",
                                    L"subsystem", L"console", L""});
  run_settings with_own;
  ASSERT_TRUE(parse_run_settings(own.data(), own.size(), &with_own));
  short_forms_kept_long = false;
  ASSERT_TRUE(build_path(out, with_own, L"C:\\u", L"", fake_short_folder, refused));
  EXPECT_STREQ(buffer, L"C:\\u\\lib\\TE_MP~1");
  // A short-path function that finds no form refuses a folder of the payload in the same way.
  EXPECT_FALSE(build_path(out, with_own, L"C:\\u", L"", [](const wchar_t*, wchar_t*, uint32_t) { return 0u; }, refused));
  EXPECT_STREQ(refused_buffer, L"C:\\u\\lib\\te;mp");
  // Released only after parses that succeeded; the refused texts above leave nothing to release.
  release_run_settings(&s);
  release_run_settings(&with_own);
}

// Close, log-off and shut-down cannot be produced under Wine 8: what the module does with
// each event is held here. Returning from a close handler lets Windows end the process,
// so for those the module must hold the event until the program has ended.
TEST(RunSettings, ConsoleEventsNeverEndTheModuleBeforeTheProgram) {
  struct {
    uint32_t event;
    event_action action;
  } cases[] = {
      {0, event_action::ignore},  {1, event_action::ignore},  {2, event_action::wait_for_program},
      {5, event_action::ignore},  // log-off: a service's processes hear of every user's
      {6, event_action::wait_for_program}, {3, event_action::pass_on},
      {7, event_action::pass_on},
  };
  // Ctrl+C (0) and Ctrl+Break (1) are ignored, since the program shares the console and receives
  // them itself; close (2) and shut-down (6) are held until the program has ended.
  for (const auto& c : cases) EXPECT_EQ(action_for_console_event(c.event), c.action) << c.event;
}

}  // namespace
