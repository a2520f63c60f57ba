#include "launcher/cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "payload/content_hash.h"
#include "platform/win32.h"
#include "run/run_state.h"

namespace {

constexpr wchar_t kId[] = L"0123456789abcdef0123456789abcdef";

// A folder of this application's whose record names another session (boot 0x1234, written
// at 0x5678), opened by a start whose own session is `boot`: what the record names after
// the start has read the folder back. It vouches only for what was read (and, with no
// session to name, flushed), and with no session to name it still settles once.
TEST(CacheReadBack, TheRecordVouchesOnlyForWhatWasReadBack) {
  const std::wstring root = [] {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"unit_cache_read_back";
  }();
  const std::wstring folder = root + L"\\" + kId;
  const wchar_t* kApp = L"unit.app";
  const std::vector<std::pair<std::wstring, std::string>> files = {{L"a.txt", "alpha\n"},
                                                                   {L"sub\\b.bin", std::string(5000, 'b')}};
  struct {
    const char* what;
    int64_t boot;  // this start's session; 0: the boot time cannot be read
    bool held;     // sub\b.bin held by another program for reading and writing, unshared
    int64_t after;
  } cases[] = {
      {"read back in a session that began after the record", 0x9000, false, 0},
      {"read back without a session of its own: flushed, then on the disk", 0, false, 0},
      {"a file that could not be read back", 0x9000, true, 0x1234},
      {"a file that could not be read back, without a session of its own", 0, true, 0x1234},
  };
  for (const auto& c : cases) {
    remove_tree(root.c_str());
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr) && CreateDirectoryW(folder.c_str(), nullptr) &&
                CreateDirectoryW((folder + L"\\sub").c_str(), nullptr));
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
    HANDLE held = c.held ? CreateFileW((folder + L"\\sub\\b.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;
    ASSERT_EQ(held != INVALID_HANDLE_VALUE, c.held) << c.what;

    set_cache_session_for_tests(c.boot);
    EXPECT_EQ(open_cache(root.c_str(), false, folder.c_str(), kApp), cache_plan::use) << c.what;
    close_handle(unpack_sign.exchange(nullptr));
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);

    uint64_t length = 0;
    unsigned char* data = read_whole_file((folder + L"\\.onefile-cache").c_str(), 1 << 20, &length);
    ASSERT_NE(data, nullptr) << c.what;
    uint32_t count = 0;
    cache_record_session session{};
    EXPECT_TRUE(parse_cache_record(data, length, kApp, &count, nullptr, &session)) << c.what;
    std::free(data);
    EXPECT_EQ(session.boot, c.after) << c.what;
  }
  set_cache_session_for_tests(-1);  // the system's own again
  remove_tree(root.c_str());
}

}  // namespace
