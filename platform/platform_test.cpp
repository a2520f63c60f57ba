#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <initializer_list>
#include <string>

#include "platform/win32.h"

#include <sddl.h>

namespace {

std::wstring scratch_folder(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + name + L"_" + std::to_wstring(GetCurrentProcessId());
}

// Levels of folders, each with a few files: long enough that two deletions overlap.
void make_tree(const std::wstring& root) {
  CreateDirectoryW(root.c_str(), nullptr);
  for (int a = 0; a < 8; ++a) {
    std::wstring level = root + L"\\level_with_a_longish_name_" + std::to_wstring(a);
    CreateDirectoryW(level.c_str(), nullptr);
    for (int b = 0; b < 8; ++b) {
      std::wstring inner = level + L"\\inner_" + std::to_wstring(b);
      CreateDirectoryW(inner.c_str(), nullptr);
      for (int f = 0; f < 4; ++f) {
        HANDLE file = CreateFileW((inner + L"\\file_" + std::to_wstring(f) + L".bin").c_str(), GENERIC_WRITE, 0,
                                  nullptr, CREATE_ALWAYS, 0, nullptr);
        CloseHandle(file);
      }
    }
  }
}

DWORD WINAPI remove_in_thread(void* path) {
  remove_tree(static_cast<std::wstring*>(path)->c_str());
  return 0;
}

// The sweep of dead runs (main thread) and the console handler's deletion may remove
// trees at the same moment: each must remove its own, whole.
TEST(RemoveTree, TwoThreadsRemoveTwoTreesAtOnce) {
  for (int round = 0; round < 3; ++round) {
    std::wstring first = scratch_folder(L"unit_remove_tree_first");
    std::wstring second = scratch_folder(L"unit_remove_tree_second");
    make_tree(first);
    make_tree(second);
    HANDLE threads[2] = {CreateThread(nullptr, 0, remove_in_thread, &first, 0, nullptr),
                         CreateThread(nullptr, 0, remove_in_thread, &second, 0, nullptr)};
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    EXPECT_FALSE(is_directory(first.c_str())) << round;
    EXPECT_FALSE(is_directory(second.c_str())) << round;
    remove_tree(first.c_str());
    remove_tree(second.c_str());
  }
}

}  // namespace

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
