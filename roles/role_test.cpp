#include "roles/role.h"

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "roles/child.h"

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

TEST(RoleDecision, AProofCarriesTheChildWhereItsParentCannotBeLookedAt) {
  using check = image_check;
  struct {
    bool marker_valid;
    bool proof;
    image_check check;
    role expected;
  } cases[] = {
      {false, false, check::same, role::parent},  // no usable marker: nothing else counts
      {false, true, check::same, role::parent},
      {true, false, check::same, role::child},
      {true, false, check::different, role::parent},
      {true, false, check::unreadable, role::parent},  // without a proof any failure means parent
      {true, true, check::unreadable, role::child},    // a tracer or a sandbox hides the parent
      {true, true, check::different, role::child},
      {true, true, check::same, role::child},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_role(c.marker_valid, c.proof, c.check), c.expected)
        << c.marker_valid << " " << c.proof << " " << static_cast<int>(c.check);
  }
}

using SelectRoleDeathTest = ::testing::Test;

// A marker naming a process that cannot be opened (there is none with that id): the
// module name cannot be read, so only the proof makes a child, and the proof never
// stays in the environment for the application's own processes.
TEST(SelectRoleDeathTest, TheProofIsHonouredOnlyForTheMarkedProcessAndNeverPassedOn) {
  struct {
    const wchar_t* proof;
    role expected;
  } cases[] = {
      {L"2147483000", role::child},
      {nullptr, role::parent},
      {L"2147483001", role::parent},  // a proof for another parent
      {L"", role::parent},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          SetEnvironmentVariableW(L"VELTRA_ONEFILE_PARENT", L"2147483000");
          SetEnvironmentVariableW(L"VELTRA_ONEFILE_CHILD_OF", c.proof);
          role r = select_role();
          bool proof_gone = GetEnvironmentVariableW(L"VELTRA_ONEFILE_CHILD_OF", nullptr, 0) == 0;
          std::exit(r == c.expected && proof_gone ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.proof != nullptr ? c.proof : L"(none)");
  }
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
    quote_argument(line, c.argument);
    EXPECT_STREQ(line.text, c.sent) << c.argument;
  }
}

}  // namespace
