#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <initializer_list>
#include <string>

#include "platform/win32.h"

#include <sddl.h>

namespace {

// A SID's bytes: revision 1, the count, the authority (big-endian), the sub-authorities.
std::basic_string<unsigned char> sid_bytes(uint64_t authority, std::initializer_list<uint32_t> subs) {
  std::basic_string<unsigned char> bytes = {1, static_cast<unsigned char>(subs.size())};
  for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(authority >> shift));
  for (uint32_t sub : subs) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(sub >> shift));
  }
  return bytes;
}

}  // namespace

// The form Windows documents for a SID's string (the next test compares the user's with
// what Windows itself writes; Wine's own conversion gets the authorities from 2^31 on
// wrong, so the rows here are not compared with it).
TEST(SidText, TheStringFormOfASid) {
  struct {
    uint64_t authority;
    std::initializer_list<uint32_t> subs;
    const wchar_t* text;
  } const cases[] = {
      {5, {21, 1004336348, 1177238915, 682003330, 1001}, L"S-1-5-21-1004336348-1177238915-682003330-1001"},
      {1, {0}, L"S-1-1-0"},
      {5, {18}, L"S-1-5-18"},
      {0xFFFFFFFFull, {4294967295u}, L"S-1-4294967295-4294967295"},
      // From 2^32 on the authority is written in hexadecimal, as Windows writes it.
      {0x100000000ull, {7}, L"S-1-0x000100000000-7"},
      {0xFEDCBA987654ull, {1, 2}, L"S-1-0xFEDCBA987654-1-2"},
  };
  for (const auto& c : cases) {
    auto bytes = sid_bytes(c.authority, c.subs);
    wchar_t text[kSidTextCapacity];
    ASSERT_TRUE(format_sid_text(bytes.data(), bytes.size(), text)) << c.text;
    EXPECT_STREQ(text, c.text);
  }
  // The largest SID fits; a truncated one or another revision is no SID.
  auto longest = sid_bytes(0xFFFFFFFFFFFFull, {4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
                                               4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
                                               4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u});
  wchar_t text[kSidTextCapacity];
  EXPECT_TRUE(format_sid_text(longest.data(), longest.size(), text));
  EXPECT_EQ(std::wcslen(text), kSidTextCapacity - 9);
  auto authority_only = sid_bytes(5, {});
  ASSERT_TRUE(format_sid_text(authority_only.data(), authority_only.size(), text));
  EXPECT_STREQ(text, L"S-1-5");
  auto user = sid_bytes(5, {21, 1, 2, 3, 1001});
  EXPECT_FALSE(format_sid_text(user.data(), user.size() - 1, text));
  user[0] = 2;
  EXPECT_FALSE(format_sid_text(user.data(), user.size(), text));
}

TEST(SidText, TheCurrentUsersIsTheTokensUser) {
  wchar_t text[kSidTextCapacity];
  ASSERT_EQ(current_user_sid_text(text), 0u);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(8) unsigned char buffer[512];
  DWORD needed = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed));
  CloseHandle(token);
  wchar_t* expected = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &expected));
  EXPECT_STREQ(text, expected);
  LocalFree(expected);
}
