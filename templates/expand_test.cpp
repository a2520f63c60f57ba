#include "templates/expand.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/environment.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace {

constexpr size_t kCapacity = 4096;

std::wstring expand(const wchar_t* path_template, bool* ok = nullptr, size_t capacity = kCapacity) {
  std::wstring out(capacity, L'#');
  bool result = expand_path_template(out.data(), path_template, capacity);
  if (ok != nullptr) *ok = result;
  out.resize(wcslen(out.c_str()));
  return out;
}

std::wstring env(const char* name) {
  const wchar_t* value = get_env(name);
  return value != nullptr ? value : L"<unset>";
}

// The abort of this build: the system's fast-fail status, or 3 where it is missing.
bool aborted(int status) {
  return static_cast<unsigned>(status) == 0xC0000409u || status == 3;
}

// Runs with the C runtime's argv[0] replaced, as {PROGRAM} reads it from there.
class ProgramName {
 public:
  explicit ProgramName(const wchar_t* name) : saved_(__wargv[0]) { __wargv[0] = const_cast<wchar_t*>(name); }
  ~ProgramName() { __wargv[0] = saved_; }

 private:
  wchar_t* saved_;
};

void clear_run_identity() {
  unset_env("VELTRA_ONEFILE_RANDOM");
  unset_env("VELTRA_ONEFILE_TIME_US");
  unset_env("VELTRA_ONEFILE_START");
  unset_env("VELTRA_ONEFILE_PARENT");
}

TEST(ExpandTemplate, BuildTimeTextsAndCaseFolding) {
  struct {
    const wchar_t* path_template;
    const wchar_t* expected;
  } cases[] = {
      {L"{COMPANY}", L"Test Company"},
      {L"{company}", L"Test Company"},
      {L"{Product}\\x", L"Test Product\\x"},
      {L"v{VERSION}", L"v1.2.10.0"},
      {L"{file_version}", L"1.2.10.1"},
      {L"{PRODUCT_VERSION}", L"1.2.10.2"},
      {L"plain text", L"plain text"},
      {L"a{COMPANY", L"a"},                 // an unclosed name is dropped
      {L"{A{COMPANY}", L"Test Company"},    // a second '{' restarts the name
      {L"a}b", L"a}b"},                     // a '}' closing nothing is literal
      {L"", L""},
  };
  for (const auto& c : cases) {
    bool ok = false;
    EXPECT_EQ(expand(c.path_template, &ok), c.expected) << c.path_template;
    EXPECT_TRUE(ok) << c.path_template;
  }
}

TEST(ExpandTemplate, UnknownNamesFail) {
  const wchar_t* cases[] = {L"{NOPE}", L"x{}", L"{TEMPX}", L"{ TEMP}"};
  for (const wchar_t* c : cases) {
    bool ok = true;
    expand(c, &ok);
    EXPECT_FALSE(ok) << c;
  }
  std::wstring long_name = L"{" + std::wstring(1100, L'A') + L"}";
  bool ok = true;
  expand(long_name.c_str(), &ok);
  EXPECT_FALSE(ok);
}

TEST(ExpandTemplate, ProgramAndProgramBaseFollowTheTypedName) {
  struct {
    const wchar_t* program;
    const wchar_t* base;
  } cases[] = {
      {L"C:\\apps\\tool.EXE", L"C:\\apps\\tool"},
      {L"tool.ex", L"tool.ex"},
      {L".exe", L""},
      {L"exe", L"exe"},
      {L"tool.exe", L"tool"},
      {L"C:\\a.exe\\b", L"C:\\a.exe\\b"},
  };
  for (const auto& c : cases) {
    ProgramName program(c.program);
    EXPECT_EQ(expand(L"{PROGRAM}"), c.program);
    EXPECT_EQ(expand(L"{Program_Base}"), c.base) << c.program;
  }
}

// {PROGRAM_DIR} is the folder of the executable's real path, not of the name it was
// typed by (a bare name would give the name itself): the two processes of a launch are
// started by different spellings and must expand it alike.
TEST(ExpandTemplate, ProgramDirIsTheExecutablesRealFolderWhateverItWasTypedAs) {
  wchar_t module[MAX_PATH];
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring folder = module;
  folder = folder.substr(0, folder.rfind(L'\\'));
  for (const wchar_t* typed : {L"tool.exe", L"..\\other\\tool.exe", L"C:\\apps\\tool.EXE"}) {
    ProgramName program(typed);
    EXPECT_EQ(expand(L"{PROGRAM_DIR}"), folder) << typed;
  }
}

TEST(ExpandTemplate, TempLosesItsTrailingBackslashes) {
  struct {
    const wchar_t* tmp;
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\tmp\\here\\", L"C:\\tmp\\here\\x"},
      {L"C:\\tmp\\here", L"C:\\tmp\\here\\x"},
  };
  std::wstring saved = env("TMP");
  for (const auto& c : cases) {
    set_env("TMP", c.tmp);
    EXPECT_EQ(expand(L"{TEMP}\\x"), c.expected) << c.tmp;
    EXPECT_EQ(expand(L"{temp}"), std::wstring(c.expected).substr(0, wcslen(c.expected) - 2));
  }
  if (saved == L"<unset>") unset_env("TMP"); else set_env("TMP", saved.c_str());
}

TEST(ExpandTemplate, TempLongerThanMaxPathComesFromTheEnvironment) {
  // The system call answers only up to MAX_PATH; a deeper temporary directory must not
  // turn into the root of the current drive.
  std::wstring saved = env("TMP");
  std::wstring deep = L"C:\\" + std::wstring(300, L'a') + L"\\";
  set_env("TMP", deep.c_str());
  EXPECT_EQ(expand(L"{TEMP}\\x"), deep + L"x");
  if (saved == L"<unset>") unset_env("TMP"); else set_env("TMP", saved.c_str());
}

TEST(ExpandTemplate, TempThatDoesNotFitStaysInsideTheBuffer) {
  bool ok = false;
  std::wstring out = expand(L"ab{TEMP}", &ok, 4);
  EXPECT_TRUE(ok);  // {TEMP} never fails the expansion
  EXPECT_LE(out.size(), 3u);
  EXPECT_EQ(out.substr(0, 2), L"ab");
}

TEST(ExpandTemplate, ShellFolders) {
  bool ok = false;
  std::wstring home = expand(L"{HOME}", &ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(home.empty());
  EXPECT_NE(home.back(), L'\\');
  std::wstring cache = expand(L"{CACHE_DIR}", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(cache.rfind(home, 0), 0u) << "local app data lies in the profile";
}

// {CACHE_DIR} and {HOME} take LOCALAPPDATA and USERPROFILE only when the value is a plain
// full path to a folder that exists and is not a link; every other value gives the shell's
// answer. Each value below differs from the shell's answer, so a value wrongly taken shows.
TEST(ExpandTemplate, KnownFoldersFromTheEnvironmentOnlyWhenSafe) {
  wchar_t temp[kMaxPath];
  uint32_t n = temp_directory(temp, kMaxPath);
  ASSERT_TRUE(n > 0 && n < kMaxPath);
  std::wstring root = std::wstring(temp) + L"unit_known_folders_" + std::to_wstring(current_process_id());
  std::wstring folder = root + L"\\Local \u00e9t\u00e9";
  std::wstring file = root + L"\\a file";
  std::wstring linked = root + L"\\linked";
  ASSERT_TRUE(create_directory(root.c_str()));
  ASSERT_TRUE(create_directory(folder.c_str()));
  native_handle handle = create_file_for_writing(file.c_str());
  ASSERT_NE(handle, nullptr);
  close_handle(handle);
  bool has_link = CreateSymbolicLinkW(linked.c_str(), folder.c_str(),
                                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                  kind_of_path(linked.c_str(), nullptr) == path_kind::link;
  std::wstring forward = folder;
  for (wchar_t& c : forward) {
    if (c == L'\\') c = L'/';
  }
  std::wstring below_root = folder.substr(root.size() + 1);

  struct {
    const char* variable;
    const wchar_t* path_template;
    bool (*from_shell)(wchar_t*);
  } known[] = {
      {"LOCALAPPDATA", L"{CACHE_DIR}\\x", local_app_data_folder},
      {"USERPROFILE", L"{HOME}\\x", profile_folder},
  };
  for (const auto& k : known) {
    wchar_t shell[kMaxPath];
    ASSERT_TRUE(k.from_shell(shell)) << k.variable;
    std::wstring from_shell = shell;
    while (from_shell.size() > 1 && from_shell.back() == L'\\') from_shell.pop_back();
    struct {
      const char* label;
      std::wstring value;
      std::wstring expected;
    } cases[] = {
        {"a folder", folder, folder},
        {"a folder, trailing backslash", folder + L"\\", folder},
        {"relative", L"Local", from_shell},
        {"rooted without a drive", folder.substr(2), from_shell},
        {"drive-relative", folder.substr(0, 2) + folder.substr(3), from_shell},
        {"missing", folder + L"\\missing", from_shell},
        {"a file", file, from_shell},
        {"a link to a folder", has_link ? linked : L"", from_shell},
        // These reach the folder too, but not in the form the shell answers in.
        {"forward slashes", forward, from_shell},
        {"a '..' step", folder + L"\\..\\" + below_root, from_shell},
        {"a '.' step", root + L"\\.\\" + below_root, from_shell},
        {"unparsed \\\\?\\ form", L"\\\\?\\" + folder, from_shell},
        {"doubled backslash", root + L"\\\\" + below_root, from_shell},
    };
    std::wstring saved = env(k.variable);
    unset_env(k.variable);
    EXPECT_EQ(expand(k.path_template), from_shell + L"\\x") << k.variable << " unset";
    for (const auto& c : cases) {
      if (c.value.empty()) continue;  // a link this system would not make
      set_env(k.variable, c.value.c_str());
      bool ok = false;
      EXPECT_EQ(expand(k.path_template, &ok), c.expected + L"\\x") << k.variable << ": " << c.label;
      EXPECT_TRUE(ok) << k.variable << ": " << c.label;
    }
    if (saved == L"<unset>") unset_env(k.variable); else set_env(k.variable, saved.c_str());
  }
  remove_tree(root.c_str());
}

TEST(ExpandTemplate, RandomFromSeedOne) {
  EXPECT_STREQ(random_text_from_seed(1).text, L"IQHFT9HQGrI");
}

TEST(ExpandTemplate, RunIdentityIsCreatedOnceAndReused) {
  clear_run_identity();
  std::wstring first = expand(L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}");
  EXPECT_NE(env("VELTRA_ONEFILE_TIME_US"), L"<unset>");
  EXPECT_NE(env("VELTRA_ONEFILE_RANDOM"), L"<unset>");
  EXPECT_EQ(env("VELTRA_ONEFILE_START"), L"<unset>") << "the template has no {TIME}";
  EXPECT_EQ(env("VELTRA_ONEFILE_PARENT"), L"<unset>") << "{PID} never writes the environment";

  std::wstring time_us = env("VELTRA_ONEFILE_TIME_US");
  std::wstring random = env("VELTRA_ONEFILE_RANDOM");
  EXPECT_EQ(expand(L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"), first);
  EXPECT_EQ(env("VELTRA_ONEFILE_TIME_US"), time_us);
  EXPECT_EQ(env("VELTRA_ONEFILE_RANDOM"), random);

  ASSERT_EQ(time_us.size(), 6u);
  for (wchar_t c : time_us) EXPECT_TRUE(c >= L'0' && c <= L'9');
  const std::wstring alphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  ASSERT_EQ(random.size(), 11u);
  for (wchar_t c : random) EXPECT_NE(alphabet.find(c), std::wstring::npos);
  EXPECT_EQ(alphabet.find(random.back()) % 4, 0u) << "the last character carries four bits";

  std::wstring time = expand(L"{TIME}");
  EXPECT_EQ(env("VELTRA_ONEFILE_START"), time);
  EXPECT_EQ(expand(L"{TIME}"), time);
  EXPECT_GT(std::stoll(time), 130000000000000000LL);  // after 2012, in 100 ns ticks since 1601
  clear_run_identity();
}

TEST(ExpandTemplate, ValuesFromTheEnvironmentWin) {
  clear_run_identity();
  set_env("VELTRA_ONEFILE_PARENT", L"4242");
  set_env("VELTRA_ONEFILE_TIME_US", L"083152");
  set_env("VELTRA_ONEFILE_RANDOM", L"abcdefghijk");
  set_env("VELTRA_ONEFILE_START", L"17");
  EXPECT_EQ(expand(L"{PID}_{TIME_US}_{RANDOM}_{TIME}"), L"4242_083152_abcdefghijk_17");
  unset_env("VELTRA_ONEFILE_PARENT");
  EXPECT_EQ(expand(L"{PID}"), std::to_wstring(current_process_id()));
  clear_run_identity();
}

TEST(ExpandTemplate, RootsOfTheUsersOwnAndSharedOnes) {
  const struct {
    const wchar_t* path_template;
    bool per_user;
  } cases[] = {
      {L"{TEMP}\\Acme\\App", true},
      {L"{cache_dir}\\{COMPANY}\\{PRODUCT}", true},  // names in any case
      {L"{Home}\\.app", true},
      {L"{PROGRAM_DIR}\\cache", false},
      {L"C:\\Apps\\{PRODUCT}", false},
      {L"\\\\server\\share\\{PRODUCT}", false},
      {L"{PRODUCT}\\{TEMP}", false},  // only the start counts
      {L"{{TEMP}\\x", false},         // not a start the expander replaces
      {L"{TEMP", false},
  };
  for (const auto& c : cases) EXPECT_EQ(template_root_is_per_user(c.path_template), c.per_user) << c.path_template;
  // A folder in place of the start is everyone's, whatever the template begins with.
  replace_template_start(L"D:\\Allowed");
  EXPECT_FALSE(template_root_is_per_user(L"{TEMP}\\Acme\\App"));
  EXPECT_FALSE(template_root_is_per_user(L"{CACHE_DIR}\\Acme\\App"));
  replace_template_start(nullptr);
  EXPECT_TRUE(template_root_is_per_user(L"{TEMP}\\Acme\\App"));
}

TEST(ExpandTemplate, CapacityEdges) {
  bool ok = false;
  // Literal characters: limit - 1 fits, limit does not (no room for the terminator).
  EXPECT_EQ(expand(L"abc", &ok, 4), L"abc");
  EXPECT_TRUE(ok);
  EXPECT_EQ(expand(L"abcd", &ok, 4), L"abc");
  EXPECT_FALSE(ok);
  // A value: "Test Company" is 12 characters.
  EXPECT_EQ(expand(L"{COMPANY}", &ok, 13), L"Test Company");
  EXPECT_TRUE(ok);
}

using ExpandTemplateDeathTest = ::testing::Test;

TEST(ExpandTemplateDeathTest, ValueThatDoesNotFitAborts) {
  EXPECT_EXIT(expand(L"{COMPANY}", nullptr, 12), aborted, "");
  EXPECT_EXIT(expand(L"x{PRODUCT}", nullptr, 13), aborted, "");
}

TEST(ExpandTemplateDeathTest, ParentMarkerWithANonDigitAborts) {
  EXPECT_EXIT(
      {
        set_env("VELTRA_ONEFILE_PARENT", L"12a");
        expand(L"{PID}");
      },
      aborted, "");
}

}  // namespace
