#include "launcher/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr wchar_t kId[] = L"0123456789abcdef0123456789abcdef";

TEST(CacheNames, OnlyTheStrictFormsAreTheLaunchers) {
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
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

std::vector<unsigned char> record(const std::wstring& app, std::vector<std::pair<std::wstring, uint64_t>> entries,
                                  const char* magic = "OFCACHE2") {
  std::vector<unsigned char> out(magic, magic + 8);
  auto le = [&out](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  le(app.size(), 2);
  for (wchar_t c : app) le(static_cast<uint16_t>(c), 2);
  le(entries.size(), 4);
  for (const auto& [name, size] : entries) {
    le(size, 8);
    le(name.size(), 2);
    for (wchar_t c : name) le(static_cast<uint16_t>(c), 2);
  }
  return out;
}

TEST(CacheRecord, WholeAndNamingThisApplicationOrNothing) {
  auto good = record(L"app", {{L"main.dll", 10}, {L"sub\\b.bin", 1ull << 40}});
  uint32_t count = 0;
  cache_record_entry entries[2];
  ASSERT_TRUE(parse_cache_record(good.data(), good.size(), L"app", &count, entries));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(entries[1].size, 1ull << 40);
  EXPECT_EQ(entries[1].units, 9);

  std::vector<unsigned char> cut(good.begin(), good.end() - 1);
  auto longer = good;
  longer.push_back(0);
  struct {
    const char* what;
    std::vector<unsigned char> bytes;
    const wchar_t* app;
  } refused[] = {
      {"another application's", good, L"other"},
      {"an application id that only begins alike", good, L"ap"},
      {"the first format's magic", record(L"app", {{L"main.dll", 1}}, "OFCACHE1"), L"app"},
      {"cut short", cut, L"app"},
      {"bytes after the last entry", longer, L"app"},
      {"no entries", record(L"app", {}), L"app"},
      {"a name that climbs out", record(L"app", {{L"..\\x", 1}}), L"app"},
      {"an empty name", record(L"app", {{L"", 1}}), L"app"},
      {"only the magic", std::vector<unsigned char>(good.begin(), good.begin() + 8), L"app"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(parse_cache_record(c.bytes.data(), c.bytes.size(), c.app, &count, nullptr)) << c.what;
  }
}

}  // namespace
