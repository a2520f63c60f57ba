/*
 * Parses a cache folder's record without allocating: has_identity_head matches the magic, a
 * two-byte unit count and the UTF-16LE application id; parse_cache_record then reads the session
 * pair (only under kCacheRecordMagic), a four-byte entry count and each entry, refusing anything
 * cut short, trailing, empty or unsafe.
 */
#include "launcher/cache_record.h"

#include <cstring>

#include "launcher/entry_names.h"
#include "payload/format.h"
#include "platform/wide_buffer.h"

bool has_identity_head(const unsigned char* data, uint64_t length, const unsigned char* magic, const wchar_t* app_id,
                       uint64_t* at) {
  size_t units = wide_length(app_id);
  // Ten bytes, eight of magic and two of unit count, are checked present before either is read.
  if (length < 10 || std::memcmp(data, magic, 8) != 0 || read_le(data + 8, 2) != units) return false;
  if (length - 10 < 2 * units) return false;
  for (size_t u = 0; u < units; ++u) {
    if (read_le(data + 10 + 2 * u, 2) != static_cast<uint16_t>(app_id[u])) return false;
  }
  *at = 10 + 2 * units;
  return true;
}

bool parse_cache_record(const unsigned char* data, uint64_t length, const wchar_t* app_id, uint32_t* count,
                        cache_record_entry* entries, cache_record_session* session) {
  uint64_t at = 0;
  if (data == nullptr || length > kCacheRecordLimit) return false;
  // The earlier form: no session, no time, no hashes.
  bool hashed = has_identity_head(data, length, kCacheRecordMagic, app_id, &at);
  if (!hashed && !has_identity_head(data, length, kCacheRecordFlushedMagic, app_id, &at)) return false;
  cache_record_session found{0, 0};
  if (hashed) {
    if (length - at < 16) return false;
    found.boot = static_cast<int64_t>(read_le(data + at, 8));
    found.written = static_cast<int64_t>(read_le(data + at + 8, 8));
    at += 16;
  }
  if (length - at < 4) return false;
  uint32_t n = static_cast<uint32_t>(read_le(data + at, 4));
  at += 4;
  // Eighteen is 8 of size, 8 of hash and 2 of name length; the earlier form drops the hash,
  // leaving 10.
  const uint64_t fixed = hashed ? 18 : 10;  // an entry's size, hash and name length
  // Each entry takes at least `fixed` bytes, so a larger count cannot fit: with 100 bytes left in
  // the hashed form, at most 5 entries pass.
  if (n == 0 || n > (length - at) / fixed) return false;
  static wchar_t name[kEntryNameCapacity];
  for (uint32_t i = 0; i < n; ++i) {
    if (length - at < fixed) return false;
    uint64_t size = read_le(data + at, 8);
    uint64_t hash = hashed ? read_le(data + at + 8, 8) : 0;
    size_t units = static_cast<size_t>(read_le(data + at + fixed - 2, 2));
    at += fixed;
    // Kept below kEntryNameCapacity so the terminator written after the name still fits.
    if (units == 0 || units >= kEntryNameCapacity || length - at < 2 * units) return false;
    for (size_t u = 0; u < units; ++u) {
      name[u] = static_cast<wchar_t>(read_le(data + at + 2 * u, 2));
      // A U+0000 would end the name early, for the check below as for every path made of
      // it, while the entry's units go on: no name the launcher writes holds one.
      if (name[u] == L'\0') return false;
    }
    name[units] = L'\0';
    if (!is_safe_entry_name(name)) return false;
    // The entry points into `data` rather than copying the name, so the record bytes must outlive
    // the entries.
    if (entries != nullptr) entries[i] = cache_record_entry{data + at, static_cast<uint16_t>(units), size, hash, false};
    at += 2 * units;
  }
  if (at != length) return false;
  *count = n;
  if (session != nullptr) *session = found;
  return true;
}
