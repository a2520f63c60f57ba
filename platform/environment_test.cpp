/*
 * Tests the ASCII-name environment wrappers against what the system itself holds. The longest
 * allowed name round-trips, an empty value reads like an unset one, and names too long or holding
 * a byte of 0x80 or above end the process.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

// What the system itself holds under a wide name ("<unset>" when nothing).
std::wstring raw(const wchar_t* name) {
  // Reads straight from the system, bypassing the wrappers; a length of 0 covers both unset and
  // empty, and both show as <unset>.
  static wchar_t value[32768];
  uint32_t length = read_environment(name, value, 32768);
  return length == 0 ? L"<unset>" : std::wstring(value, length);
}

constexpr char kName39[] = "ONEFILE_TEST_NAME_OF_39_CHARACTERS_XXXX";
constexpr char kName40[] = "ONEFILE_TEST_NAME_OF_40_CHARACTERS_XXXXX";
// sizeof counts the terminator, so 40 bytes is a 39-character name, the most kNameCapacity allows.
static_assert(sizeof kName39 == 40 && sizeof kName40 == 41);

TEST(Environment, LongestNameRoundTrips) {
  set_env(kName39, L"value");
  EXPECT_EQ(raw(L"ONEFILE_TEST_NAME_OF_39_CHARACTERS_XXXX"), L"value") << "set under the widened name";
  wchar_t* read = get_env(kName39);
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(read, L"value");
  std::free(read);
  unset_env(kName39);
  EXPECT_EQ(raw(L"ONEFILE_TEST_NAME_OF_39_CHARACTERS_XXXX"), L"<unset>");
  EXPECT_EQ(get_env(kName39), nullptr);
}

TEST(Environment, EmptyAndUnsetBothReadAsAbsent) {
  set_env("ONEFILE_TEST_EMPTY", L"");
  EXPECT_EQ(get_env("ONEFILE_TEST_EMPTY"), nullptr);
  unset_env("ONEFILE_TEST_EMPTY");
  EXPECT_EQ(get_env("ONEFILE_TEST_EMPTY"), nullptr);
}

using EnvironmentDeathTest = ::testing::Test;

// abort_process can end the process in two ways: with the status a fast fail leaves, or with the
// code 3 it passes to TerminateProcess where fast fail is not available.
bool aborted(int status) { return static_cast<uint32_t>(status) == 0xC0000409u || status == 3; }

TEST(EnvironmentDeathTest, NamesThatDoNotConvertAbort) {
  const char* names[] = {
      kName40,              // one character too many
      "ONEFILE_TEST_\xc3\xa9",  // UTF-8 of a non-ASCII letter
      "\x80",
      "ONEFILE_TEST_NAME_OF_MANY_MORE_THAN_FORTY_CHARACTERS",
  };
  for (const char* name : names) {
    // Each call runs in a child process, so each abort ends only that child and the next name is
    // still tried.
    EXPECT_EXIT(get_env(name), aborted, "") << name;
    EXPECT_EXIT(set_env(name, L"x"), aborted, "") << name;
    EXPECT_EXIT(unset_env(name), aborted, "") << name;
  }
}

}  // namespace
