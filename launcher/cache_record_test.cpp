/*
 * Builds records byte by byte in both layouts and checks that parse_cache_record returns what was
 * written, reads the earlier layout with a zero session, and refuses each damaged or foreign
 * record in a table.
 */
#include "launcher/cache_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A record as the launcher writes it ("OFCACHE3": session, time, a hash per entry), or in
// the earlier form ("OFCACHE2": none of them).
std::vector<unsigned char> record(const std::wstring& app, std::vector<std::pair<std::wstring, uint64_t>> entries,
                                  const char* magic = "OFCACHE3") {
  // Only this magic adds the session pair and the hashes; any other, such as OFCACHE1 below, is
  // laid out in the earlier form.
  bool hashed = std::string(magic) == "OFCACHE3";
  std::vector<unsigned char> out(magic, magic + 8);
  auto le = [&out](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  le(app.size(), 2);
  for (wchar_t c : app) le(static_cast<uint16_t>(c), 2);
  if (hashed) {
    le(0x1234, 8);  // session
    le(0x5678, 8);  // written
  }
  le(entries.size(), 4);
  for (const auto& [name, size] : entries) {
    le(size, 8);
    // A hash distinct from the size, so a swapped field shows: for 1<<40 it is 3*(1<<40)+1.
    if (hashed) le(size * 3 + 1, 8);
    le(name.size(), 2);
    for (wchar_t c : name) le(static_cast<uint16_t>(c), 2);
  }
  return out;
}

TEST(CacheRecord, WholeAndNamingThisApplicationOrNothing) {
  auto good = record(L"app", {{L"main.dll", 10}, {L"sub\\b.bin", 1ull << 40}});
  uint32_t count = 0;
  cache_record_entry entries[2];
  cache_record_session session{};
  ASSERT_TRUE(parse_cache_record(good.data(), good.size(), L"app", &count, entries, &session));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(entries[1].size, 1ull << 40);
  EXPECT_EQ(entries[1].hash, 3 * (1ull << 40) + 1);
  // sub\b.bin counts 9 UTF-16 units; the backslash is one.
  EXPECT_EQ(entries[1].units, 9);
  EXPECT_EQ(session.boot, 0x1234);
  EXPECT_EQ(session.written, 0x5678);

  // The earlier form, written after every file was flushed: read as on the disk.
  auto earlier = record(L"app", {{L"main.dll", 10}}, "OFCACHE2");
  // Seeded with nonzero values so that reading 0 proves the parser wrote the session for the
  // earlier form.
  session = cache_record_session{7, 7};
  ASSERT_TRUE(parse_cache_record(earlier.data(), earlier.size(), L"app", &count, entries, &session));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(entries[0].size, 10u);
  EXPECT_EQ(entries[0].hash, 0u);
  EXPECT_EQ(session.boot, 0);

  std::vector<unsigned char> cut(good.begin(), good.end() - 1);
  auto longer = good;
  longer.push_back(0);
  // The cut-in-the-session row keeps 20 bytes: 8 of magic, 2 of count, 6 of the id app and only 4
  // of the 16 session bytes.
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
      // The check would see only "a", the paths made of it end there too.
      {"a name with U+0000 inside", record(L"app", {{std::wstring(L"a\0..\\..\\x", 9), 1}}), L"app"},
      {"only the magic", std::vector<unsigned char>(good.begin(), good.begin() + 8), L"app"},
      {"cut in the session", std::vector<unsigned char>(good.begin(), good.begin() + 20), L"app"},
      {"the earlier form under the new magic", [&earlier] {
         auto bytes = earlier;
         // Byte 7 is the magic's last character; read as hashed, the earlier layout's entry count
         // comes out of name bytes and fails the count bound.
         bytes[7] = '3';
         return bytes;
       }(), L"app"},
  };
  // No entries array: only whether the bytes form a whole record is checked.
  for (const auto& c : refused) {
    EXPECT_FALSE(parse_cache_record(c.bytes.data(), c.bytes.size(), c.app, &count, nullptr)) << c.what;
  }
}

}  // namespace
