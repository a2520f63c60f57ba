#include "roles/role.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32.h"
#include "roles/child.h"
#include "roles/quote.h"

namespace {

TEST(ParentMarker, OnlyDigitsWithinTheSigned32BitRange) {
  struct {
    const wchar_t* text;
    bool accepted;
    long pid;
  } cases[] = {
      {L"4242", true, 4242},
      {L"0", true, 0},
      {L"2147483647", true, 2147483647},
      {L"2147483648", false, 0},  // one beyond the range
      {L"99999999999999999999999", false, 0},
      {L"", false, 0},
      {L"123abc", false, 0},
      {L" 1", false, 0},
      {L"1 ", false, 0},
      {L"+1", false, 0},
      {L"-1", false, 0},
      {L"0x10", false, 0},
      {L"\x0661", false, 0},  // an Arabic-Indic digit is not what "%ld" writes
  };
  for (const auto& c : cases) {
    long pid = -7;
    EXPECT_EQ(parse_parent_marker(c.text, &pid), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(pid, c.pid) << c.text;
    }
  }
  long pid = 0;
  EXPECT_FALSE(parse_parent_marker(nullptr, &pid));
}

// Only the process the marked process created is its child: a process of the application
// that starts the executable again inherits the marker (and, once the parent has ended and
// its id is recycled by a later launch of the same executable, the look finds that launch
// running the same file), but was created by someone else. Such a process is an instance
// of the run only when the kernel's records lead from it to the live marked process and
// it is the build that run exported.
TEST(RoleDecision, ChildInstanceOrParent) {
  using check = image_check;
  struct {
    const char* what;
    role_evidence evidence;
    role expected;
  } cases[] = {
      {"no usable marker: nothing else counts", {false, true, false, check::same, false}, role::parent},
      {"no usable marker, even with a chain", {false, false, true, check::same, true}, role::parent},
      {"created by the marked process", {true, true, false, check::same, false}, role::child},
      {"created by it, and the build it exported", {true, true, false, check::same, false, false}, role::child},
      {"created by it, but another build than it exported (replaced while it unpacked)",
       {true, true, false, check::same, false, true},
       role::parent},
      {"its creator gone: the id may be a later process's",
       {true, true, false, check::unreadable, false},
       role::parent},
      {"created by a process of another program", {true, true, false, check::different, false}, role::parent},
      {"neither created by it nor descended: a recycled id",
       {true, false, false, check::same, true},
       role::parent},
      {"a process of the live run, the same build", {true, false, true, check::same, true}, role::instance},
      {"a process of the live run, another build (an update)",
       {true, false, true, check::same, false},
       role::parent},
      {"the marked process runs another program", {true, false, true, check::different, true}, role::parent},
      {"the marked process gone", {true, false, true, check::unreadable, true}, role::parent},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_role(c.evidence), c.expected) << c.what;
}

// A table of processes for the walk: id -> origin; ids not listed have ended.
struct fake_process {
  uint32_t pid;
  process_origin origin;
};
const fake_process* fake_table = nullptr;
size_t fake_count = 0;
bool fake_look(uint32_t pid, process_origin* origin) {
  for (size_t i = 0; i < fake_count; ++i) {
    if (fake_table[i].pid == pid) {
      *origin = fake_table[i].origin;
      return true;
    }
  }
  return false;
}

TEST(RoleDecision, ACreatorChainLeadsToTheMarkedProcessOnlyThroughLiveProcessesOlderThanTheirChildren) {
  // The run: the parent 10 (created at 100) made the child 20 (at 200), which made a worker
  // 30 (at 300); the instance looking was made at 400.
  const fake_process run[] = {{10, {1, 100}}, {20, {10, 200}}, {30, {20, 300}}};
  // The worker's creator id 20 recycled by a process made after the worker.
  const fake_process recycled[] = {{10, {1, 100}}, {20, {10, 350}}, {30, {20, 300}}};
  // A parent with the marked id made after the child it is said to have made.
  const fake_process recycled_parent[] = {{10, {1, 250}}, {20, {10, 200}}, {30, {20, 300}}};
  // Two processes naming each other as creators (made at the same instant).
  const fake_process loop[] = {{20, {30, 300}}, {30, {20, 300}}};
  const fake_process middle_gone[] = {{10, {1, 100}}, {30, {20, 300}}};
  const fake_process same_instant[] = {{10, {1, 300}}, {20, {10, 300}}, {30, {20, 300}}};
  struct {
    const char* what;
    const fake_process* table;
    size_t count;
    process_origin own;
    bool descends;
  } cases[] = {
      {"made by the child", run, 3, {20, 400}, true},
      {"made by a process the child made", run, 3, {30, 400}, true},
      {"this process's creator ended", run, 2, {30, 400}, false},
      {"the chain's middle ended", middle_gone, 2, {30, 400}, false},
      {"the marked process ended", run + 1, 2, {30, 400}, false},
      {"a recycled id in the middle", recycled, 3, {30, 400}, false},
      {"the marked id recycled", recycled_parent, 3, {30, 400}, false},
      {"an own creator made after this process", run, 3, {30, 250}, false},
      {"no creator recorded", run, 3, {0, 400}, false},
      {"creators in a loop end at the limit", loop, 2, {20, 400}, false},
      {"clocks too coarse to tell the steps apart", same_instant, 3, {30, 300}, true},
  };
  for (const auto& c : cases) {
    fake_table = c.table;
    fake_count = c.count;
    process_origin found{};
    EXPECT_EQ(descends_from(10, c.own, fake_look, &found), c.descends) << c.what;
    if (c.descends) {
      EXPECT_EQ(found.created_100ns, c.table[0].origin.created_100ns) << c.what;
    }
  }
  fake_table = nullptr;
}

// This very process: its own origin is readable, its creator (the test runner, or the
// death test's parent) too, and the walk from it finds its creator.
TEST(RoleDecision, TheKernelsRecordOfThisProcessLeadsToItsCreator) {
  process_origin own{};
  ASSERT_TRUE(look_at_process_origin(0, &own));
  EXPECT_EQ(own.creator, creator_process_id());
  process_origin found{};
  if (own.creator != 0 && look_at_process_origin(own.creator, &found)) {
    EXPECT_LE(found.created_100ns, own.created_100ns);
    process_origin again{};
    EXPECT_TRUE(descends_from(own.creator, own, look_at_process_origin, &again));
    EXPECT_EQ(again.created_100ns, found.created_100ns);
  }
  EXPECT_FALSE(look_at_process_origin(0x7FFFFFF0u, &found)) << "no process has this id";
}

using SelectRoleDeathTest = ::testing::Test;

// The death test's process is created by this one. A marker naming a process that
// cannot be opened (there is none with that id) gives the parent role, also when the
// environment carries what an earlier launcher used as its child's proof: values in the
// environment reach the application's own processes (the C runtime keeps a copy of its
// own), the creator's id does not.
TEST(SelectRoleDeathTest, OnlyTheProcessThatCreatedThisOneCountsAsItsParentWithoutALook) {
  // Death tests run this body again in the new process, up to the death test: there the
  // variable already names its creator.
  wchar_t inherited[32] = L"";
  if (GetEnvironmentVariableW(L"UNIT_CREATOR", inherited, 32) == 0) {
    SetEnvironmentVariableW(L"UNIT_CREATOR", std::to_wstring(GetCurrentProcessId()).c_str());
    GetEnvironmentVariableW(L"UNIT_CREATOR", inherited, 32);
  }
  std::wstring creator = inherited;
  struct {
    const wchar_t* marker;
    const wchar_t* stale_proof;
    role expected;
  } cases[] = {
      {creator.c_str(), nullptr, role::child},
      {L"2147483000", L"2147483000", role::parent},  // an inherited proof proves nothing
      {L"2147483000", nullptr, role::parent},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          SetEnvironmentVariableW(L"VELTRA_ONEFILE_PARENT", c.marker);
          SetEnvironmentVariableW(L"VELTRA_ONEFILE_CHILD_OF", c.stale_proof);
          wchar_t expected_creator[32] = L"";
          GetEnvironmentVariableW(L"UNIT_CREATOR", expected_creator, 32);
          bool creator_read = std::to_wstring(creator_process_id()) == expected_creator;
          role r = select_role();
          std::exit(r == c.expected && creator_read ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.marker;
  }
  SetEnvironmentVariableW(L"UNIT_CREATOR", nullptr);
}

// A folder new on every run, removed afterwards, holding
//   "A Long Directory Name\file name.exe" and "linked", a directory link to that folder.
class ImagePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    static unsigned count = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root_ = std::wstring(temp) + L"unit_image_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
            std::to_wstring(GetTickCount64()) + L"_" + std::to_wstring(++count);
    // The temporary folder may itself be a short or linked spelling: the root as the
    // system spells it.
    ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
    wchar_t full[MAX_PATH];
    HANDLE dir = CreateFileW(root_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(dir, INVALID_HANDLE_VALUE);
    DWORD n = GetFinalPathNameByHandleW(dir, full, MAX_PATH, 0);
    CloseHandle(dir);
    ASSERT_TRUE(n > 4 && n < MAX_PATH);
    root_ = full + 4;  // without "\\?\"
    long_dir_ = root_ + L"\\A Long Directory Name";
    file_ = long_dir_ + L"\\file name.exe";
    ASSERT_TRUE(CreateDirectoryW(long_dir_.c_str(), nullptr));
    HANDLE file = CreateFileW(file_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    wchar_t short_form[MAX_PATH];
    n = GetShortPathNameW(long_dir_.c_str(), short_form, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    short_dir_ = short_form;
    ASSERT_NE(short_dir_, long_dir_) << "the file system gives no short names";
    linked_ = root_ + L"\\linked";
    has_link_ = CreateSymbolicLinkW(linked_.c_str(), long_dir_.c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                (GetFileAttributesW(linked_.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  void TearDown() override { remove_tree(root_.c_str()); }

  static std::wstring resolved(const std::wstring& path) {
    wchar_t buffer[1024];
    wcscpy(buffer, path.c_str());
    resolve_final_path(buffer, 1024);
    return buffer;
  }
  static std::wstring shortened(const std::wstring& path) {
    wchar_t buffer[1024];
    wcscpy(buffer, path.c_str());
    shorten_directory_part(buffer, 1024);
    return buffer;
  }

  std::wstring root_, long_dir_, short_dir_, file_, linked_;
  bool has_link_ = false;
};

TEST_F(ImagePaths, ResolvedToTheFileAsTheSystemNamesIt) {
  std::wstring upper = file_;
  for (size_t i = root_.size(); i < upper.size(); ++i) upper[i] = towupper(upper[i]);
  struct {
    const char* what;
    std::wstring path, expected;
  } cases[] = {
      {"already final (the \\\\?\\ prefix taken off)", file_, file_},
      {"another letter case", upper, file_},
      {"dot and dot-dot parts", root_ + L"\\.\\A Long Directory Name\\..\\A Long Directory Name\\file name.exe", file_},
      {"8.3 directory", short_dir_ + L"\\file name.exe", file_},
      {"a file that does not exist stays as it was", long_dir_ + L"\\missing.exe", long_dir_ + L"\\missing.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.path), c.expected) << c.what;
  // Wine does not follow a link made through the system's API when it names an open
  // file (a link of its host's file system it does follow: the whole-program tests
  // start the launcher through one); Windows may refuse to make the link at all.
  bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (has_link_ && !under_wine) {
    EXPECT_EQ(resolved(linked_ + L"\\file name.exe"), file_) << "through a linked folder";
  }
}

TEST_F(ImagePaths, OnlyTheDirectoryPartIsShortened) {
  struct {
    const char* what;
    std::wstring path, expected;
  } cases[] = {
      {"long directory, long file name", file_, short_dir_ + L"\\file name.exe"},
      {"already short", short_dir_ + L"\\file name.exe", short_dir_ + L"\\file name.exe"},
      {"a directory that does not exist stays as it was", root_ + L"\\No Such Directory\\file name.exe",
       root_ + L"\\No Such Directory\\file name.exe"},
      {"no directory part", L"file name.exe", L"file name.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortened(c.path), c.expected) << c.what;
}

using ImagePathsDeathTest = ImagePaths;

TEST_F(ImagePathsDeathTest, AResolvedPathThatDoesNotFitAborts) {
  // The system's answer carries "\\?\": it needs four more characters and the terminator.
  std::wstring path = short_dir_ + L"\\file name.exe";
  size_t fits = file_.size() + 4 + 1;
  auto resolve_in = [&](size_t capacity) {
    std::wstring buffer = path;
    buffer.resize(capacity, L'\0');
    resolve_final_path(buffer.data(), capacity);
    std::exit(buffer.c_str() == file_ ? 0 : 9);
  };
  EXPECT_EXIT(resolve_in(fits), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(resolve_in(fits - 1), [](int status) { return status != 0 && status != 9; }, "");
}

TEST(QuoteArgument, BackslashAndQuoteRules) {
  struct {
    const wchar_t* argument;
    const wchar_t* sent;
  } cases[] = {
      {L"a", L"a"},
      {L"x y", L"\"x y\""},
      {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\\b", L"a\\\\b"},  // no special character: unchanged
      {L"", L"\"\""},          // must still arrive as an (empty) argument
      {L"tab\there", L"\"tab\there\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},  // 2 backslashes before a quote become 5
      {L"\\\\server\\share x\\", L"\"\\\\server\\share x\\\\\""},
  };
  for (const auto& c : cases) {
    static wide_buffer<kCommandLineCapacity> line;
    line.clear();
    wide_span span = line.span();
    ASSERT_TRUE(try_quote_argument(span, c.argument));
    EXPECT_STREQ(line.text, c.sent) << c.argument;
  }
}

}  // namespace
