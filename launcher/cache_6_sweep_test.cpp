/*
 * Runs a table of directory names through is_cache_identity_name and is_cache_partial_name,
 * checking which strict form each name matches and, for partial names, the process id read from
 * it.
 */
#include "launcher/cache.h"

#include <gtest/gtest.h>

namespace {

// Exactly 32 lowercase hex digits, the only identity form either check accepts.
constexpr wchar_t kId[] = L"0123456789abcdef0123456789abcdef";

TEST(CacheNames, OnlyTheStrictFormsAreTheLaunchers) {
  // Each row gives a name, the answer expected from each check, and the pid expected when it is
  // partial; 4294967295 is the largest pid under the 0xFFFFFFFF limit, and 4294967296 is refused.
  struct {
    const wchar_t* name;
    bool identity;
    bool partial;
    uint32_t pid;
  } cases[] = {
      {kId, true, false, 0},
      {L"0123456789abcdef0123456789abcdef.partial_4000_12", false, true, 4000},
      {L"0123456789abcdef0123456789abcdef.partial_4294967295_0", false, true, 4294967295u},
      {L"0123456789ABCDEF0123456789abcdef", false, false, 0},  // upper case is not what the builder writes
      {L"0123456789abcdef0123456789abcde", false, false, 0},   // 31 digits
      {L"0123456789abcdef0123456789abcdef0", false, false, 0},
      {L"0123456789abcdef0123456789abcdef.partial_4294967296_0", false, false, 0},  // no such pid
      {L"0123456789abcdef0123456789abcdef.partial_04000_1", false, false, 0},
      {L"0123456789abcdef0123456789abcdef.partial_4000_", false, false, 0},
      {L"0123456789abcdef0123456789abcdef.partial_4000_1_keep", false, false, 0},
      {L"0123456789abcdef0123456789abcdef.partial__1", false, false, 0},
      {L"Holiday photos.partial_4000000001_keep", false, false, 0},  // a user's folder
      {L"x.partial_1_1", false, false, 0},
      {L"", false, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t pid = 0;
    EXPECT_EQ(is_cache_identity_name(c.name), c.identity) << c.name;
    EXPECT_EQ(is_cache_partial_name(c.name, &pid), c.partial) << c.name;
    if (c.partial) {
      // is_cache_partial_name writes pid only when it accepts, so the value is compared only then.
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

}  // namespace
