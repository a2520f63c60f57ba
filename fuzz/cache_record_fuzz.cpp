// The reader of a cache folder's record (launcher/cache_record.cpp, plain code built here
// for the host as it is). The launcher reads the record back at every start from a folder
// of the user's, so its bytes come from outside. Beyond not crashing: what it accepts is a
// record it could have written (written again from what it handed out, it is the same
// bytes), every name lies inside the input and is one the builder's rule takes, a read
// with entries agrees with one without, and a record cut by a byte, with a byte more, or
// read for another application is refused, leaving the caller's count and session alone.
//
// Input: the first byte chooses the application id, the rest is the record, copied into an
// allocation of exactly its size so that a read past its end is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "launcher/cache_record.h"
#include "payload/cache_format.h"
#include "payload/entry_name.h"

namespace {

// An id of one unit, a usual one, the longest, and one beyond ASCII (a surrogate pair too).
const wchar_t* const kAppIds[] = {
    L"a",
    L"com.example.Hello",
    L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    L"\u00e9t\u00e9-\xd83d\xde00",
};
constexpr size_t kAppIdCount = sizeof kAppIds / sizeof kAppIds[0];

void put_le(std::vector<unsigned char>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The record as the launcher writes it, from what the reader handed out.
std::vector<unsigned char> written_again(bool hashed, const wchar_t* app_id, const cache_record_session& session,
                                         const cache_record_entry* entries, uint32_t count) {
  std::vector<unsigned char> out(hashed ? kCacheRecordMagic : kCacheRecordFlushedMagic,
                                 (hashed ? kCacheRecordMagic : kCacheRecordFlushedMagic) + 8);
  size_t units = 0;
  while (app_id[units] != L'\0') ++units;
  put_le(out, units, 2);
  for (size_t u = 0; u < units; ++u) put_le(out, static_cast<uint16_t>(app_id[u]), 2);
  if (hashed) {
    put_le(out, static_cast<uint64_t>(session.boot), 8);
    put_le(out, static_cast<uint64_t>(session.written), 8);
  }
  put_le(out, count, 4);
  for (uint32_t i = 0; i < count; ++i) {
    put_le(out, entries[i].size, 8);
    if (hashed) put_le(out, entries[i].hash, 8);
    put_le(out, entries[i].units, 2);
    out.insert(out.end(), entries[i].name, entries[i].name + 2 * size_t{entries[i].units});
  }
  return out;
}

// Whether the reader refuses `length` bytes of `data` for `app_id`, touching neither the
// count nor the session it was given.
bool refused(const unsigned char* data, uint64_t length, const wchar_t* app_id) {
  uint32_t count = 0xC0FFEE;
  cache_record_session session{-7, -7};
  bool accepted = parse_cache_record(data, length, app_id, &count, nullptr, &session);
  if (count != 0xC0FFEE || session.boot != -7 || session.written != -7) abort();
  return !accepted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size == 0) return 0;
  const size_t choice = input[0] % kAppIdCount;
  const wchar_t* app_id = kAppIds[choice];
  const size_t length = size - 1;
  auto* data = static_cast<unsigned char*>(std::malloc(length == 0 ? 1 : length));
  if (data == nullptr) abort();
  std::memcpy(data, input + 1, length);

  uint32_t count = 0;
  if (!parse_cache_record(data, length, app_id, &count, nullptr)) {
    if (!refused(data, length, app_id)) abort();  // refused again, the same way
    std::free(data);
    return 0;
  }
  if (count == 0) abort();
  const bool hashed = std::memcmp(data, kCacheRecordMagic, 8) == 0;
  if (!hashed && std::memcmp(data, kCacheRecordFlushedMagic, 8) != 0) abort();

  // Read again with entries: the same verdict and count, every name inside the input.
  std::vector<cache_record_entry> entries(count);
  uint32_t again = 0;
  cache_record_session session{-1, -1};
  if (!parse_cache_record(data, length, app_id, &again, entries.data(), &session) || again != count) abort();
  for (const cache_record_entry& e : entries) {
    if (e.units == 0 || e.missing) abort();
    if (e.name < data || e.name + 2 * size_t{e.units} > data + length) abort();
    std::vector<char16_t> name(e.units);
    for (size_t u = 0; u < e.units; ++u) name[u] = static_cast<char16_t>(read_le(e.name + 2 * u, 2));
    if (check_entry_name(name.data(), name.size()).fault != entry_name_fault::none) abort();
    if (!hashed && e.hash != 0) abort();
  }
  if (!hashed && (session.boot != 0 || session.written != 0)) abort();
  // Written again from what was handed out, it is the input: every number read as written.
  std::vector<unsigned char> rewritten = written_again(hashed, app_id, session, entries.data(), count);
  if (rewritten.size() != length || std::memcmp(rewritten.data(), data, length) != 0) abort();

  // One byte short, one byte more, or read for another application: refused.
  if (!refused(data, length - 1, app_id)) abort();
  auto* longer = static_cast<unsigned char*>(std::malloc(length + 1));
  if (longer == nullptr) abort();
  std::memcpy(longer, data, length);
  longer[length] = input[0];
  if (!refused(longer, length + 1, app_id)) abort();
  std::free(longer);
  for (size_t other = 0; other < kAppIdCount; ++other) {
    if (other != choice && !refused(data, length, kAppIds[other])) abort();
  }
  std::free(data);
  return 0;
}
