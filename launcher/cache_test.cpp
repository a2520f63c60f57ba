/*
 * Checks the strict cache directory names and the record parser, then drives open_cache over a
 * real folder under the temporary directory whose record names another session, and reads back
 * which session the record names after the start. The cases vary the start's own session and
 * whether another program holds one file unshared, and expect the record to drop to session 0 only
 * when every file was read back.
 */
#include "launcher/cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "payload/content_hash.h"
#include "platform/win32.h"
#include "run/run_state.h"

namespace {

// 32 lowercase hex digits, the identity form; the partial form appends .partial_<pid>_<n> to it.
constexpr wchar_t kId[] = L"0123456789abcdef0123456789abcdef";

TEST(CacheNames, OnlyTheStrictFormsAreTheLaunchers) {
  // Rows: name, expected identity and partial answers, and the pid expected only for partial
  // names; 4294967296 exceeds the 0xFFFFFFFF limit on pids.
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
    // The pid is written only on acceptance, so it is compared only then.
    if (c.partial) {
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

// A record as the launcher writes it ("OFCACHE3": session, time, a hash per entry), or in
// the earlier form ("OFCACHE2": none of them).
std::vector<unsigned char> record(const std::wstring& app, std::vector<std::pair<std::wstring, uint64_t>> entries,
                                  const char* magic = "OFCACHE3") {
  // Any magic but this one, OFCACHE1 included, gets the earlier layout without session or hashes.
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
    // The hash is size*3+1, kept apart from the size so a misread field shows.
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
  // sub\b.bin is 9 units; the backslash counts once.
  EXPECT_EQ(entries[1].units, 9);
  EXPECT_EQ(session.boot, 0x1234);
  EXPECT_EQ(session.written, 0x5678);

  // The earlier form, written after every file was flushed: read as on the disk.
  auto earlier = record(L"app", {{L"main.dll", 10}}, "OFCACHE2");
  // Nonzero before the call, so the 0 read back shows the earlier form's session was written.
  session = cache_record_session{7, 7};
  ASSERT_TRUE(parse_cache_record(earlier.data(), earlier.size(), L"app", &count, entries, &session));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(entries[0].size, 10u);
  EXPECT_EQ(entries[0].hash, 0u);
  EXPECT_EQ(session.boot, 0);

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
      // The check would see only "a", the paths made of it end there too.
      {"a name with U+0000 inside", record(L"app", {{std::wstring(L"a\0..\\..\\x", 9), 1}}), L"app"},
      {"only the magic", std::vector<unsigned char>(good.begin(), good.begin() + 8), L"app"},
      {"cut in the session", std::vector<unsigned char>(good.begin(), good.begin() + 20), L"app"},
      {"the earlier form under the new magic", [&earlier] {
         auto bytes = earlier;
         // Changing the magic's last byte makes the parser expect a session the bytes lack; the
         // entry count then comes from name bytes and fails its bound.
         bytes[7] = '3';
         return bytes;
       }(), L"app"},
  };
  // Passing no entries array checks validity alone.
  for (const auto& c : refused) {
    EXPECT_FALSE(parse_cache_record(c.bytes.data(), c.bytes.size(), c.app, &count, nullptr)) << c.what;
  }
}

// A folder of this application's whose record names another session (boot 0x1234, written
// at 0x5678), opened by a start whose own session is `boot`: what the record names after
// the start has read the folder back. It vouches only for what was read (and, with no
// session to name, flushed), and with no session to name it still settles once.
TEST(CacheReadBack, TheRecordVouchesOnlyForWhatWasReadBack) {
  // A fixed folder under the user's temporary path, removed and made again for each case.
  const std::wstring root = [] {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"unit_cache_read_back";
  }();
  const std::wstring folder = root + L"\\" + kId;
  const wchar_t* kApp = L"unit.app";
  // One file sits a level down, so the check walks through a subfolder.
  const std::vector<std::pair<std::wstring, std::string>> files = {{L"a.txt", "alpha\n"},
                                                                   {L"sub\\b.bin", std::string(5000, 'b')}};
  struct {
    const char* what;
    int64_t boot;  // this start's session; 0: the boot time cannot be read
    bool held;     // sub\b.bin held by another program for reading and writing, unshared
    // The boot value the record is expected to name after open_cache: 0 for on the disk, 0x1234
    // when left as written; 0x9000 is a session begun after the record's written time 0x5678.
    int64_t after;
  } cases[] = {
      {"read back in a session that began after the record", 0x9000, false, 0},
      {"read back without a session of its own: flushed, then on the disk", 0, false, 0},
      {"a file that could not be read back", 0x9000, true, 0x1234},
      {"a file that could not be read back, without a session of its own", 0, true, 0x1234},
  };
  for (const auto& c : cases) {
    // Cleared first so a previous case's folder, record or restamp cannot carry over.
    remove_tree(root.c_str());
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr) && CreateDirectoryW(folder.c_str(), nullptr) &&
                CreateDirectoryW((folder + L"\\sub").c_str(), nullptr));
    // The record is built by hand with each file's real content_hash, so the read-back compares
    // true hashes and finds every file as recorded.
    std::string out = "OFCACHE3";
    auto le = [&out](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    le(wcslen(kApp), 2);
    for (const wchar_t* u = kApp; *u != L'\0'; ++u) le(static_cast<uint16_t>(*u), 2);
    le(0x1234, 8);
    le(0x5678, 8);
    le(files.size(), 4);
    for (const auto& [name, bytes] : files) {
      HANDLE file = CreateFileW((folder + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
      CloseHandle(file);
      content_hash hash;
      hash.add(bytes.data(), bytes.size());
      le(bytes.size(), 8);
      le(hash.value(), 8);
      le(name.size(), 2);
      for (wchar_t u : name) le(static_cast<uint16_t>(u), 2);
    }
    HANDLE record = CreateFileW((folder + L"\\.onefile-cache").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                nullptr);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(record, out.data(), static_cast<DWORD>(out.size()), &written, nullptr));
    CloseHandle(record);
    // Opened with no sharing, so the launcher's read of sub\b.bin fails while the file exists, the
    // case check_contents reports as false.
    HANDLE held = c.held ? CreateFileW((folder + L"\\sub\\b.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;
    ASSERT_EQ(held != INVALID_HANDLE_VALUE, c.held) << c.what;

    // current_session reports this value instead of the system's boot time; -1 at the end returns
    // to the system's.
    set_cache_session_for_tests(c.boot);
    // The sizes all match, so the plan is use even when a file could not be read back.
    EXPECT_EQ(open_cache(root.c_str(), false, folder.c_str(), kApp), cache_plan::use) << c.what;
    // The handle left in unpack_sign is swapped for null and closed before the hold is dropped and
    // the next case begins.
    close_handle(unpack_sign.exchange(nullptr));
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);

    uint64_t length = 0;
    // Reads the record as open_cache left it, allowing up to 1<<20 bytes.
    unsigned char* data = read_whole_file((folder + L"\\.onefile-cache").c_str(), 1 << 20, &length);
    ASSERT_NE(data, nullptr) << c.what;
    uint32_t count = 0;
    cache_record_session session{};
    EXPECT_TRUE(parse_cache_record(data, length, kApp, &count, nullptr, &session)) << c.what;
    std::free(data);
    // Only the boot field is compared: 0 once every file was read back (and flushed without a
    // session), unchanged at 0x1234 when one was held.
    EXPECT_EQ(session.boot, c.after) << c.what;
  }
  set_cache_session_for_tests(-1);  // the system's own again
  remove_tree(root.c_str());
}

}  // namespace
