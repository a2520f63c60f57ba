// The reader of a cache folder's record (payload/cache_format.h). Plain code, also built
// for the host, where the fuzz target reads hostile records with it: no system call, no
// allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/cache_format.h"

// The little-endian number of `bytes` bytes at `p`.
inline uint64_t read_le(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// Whether `data` begins with `magic` and `app_id`; `at` gets where the rest starts.
bool has_identity_head(const unsigned char* data, uint64_t length, const unsigned char* magic, const wchar_t* app_id,
                       uint64_t* at);

// Whether `data` is a whole record naming `app_id`; `count` gets its entry count. With
// `entries` not null (room for `count`), fills them in. Pure: allocates nothing.
struct cache_record_entry {
  const unsigned char* name;  // UTF-16LE units, not terminated
  uint16_t units;
  uint64_t size;
  uint64_t hash;  // 0 in the earlier form, which has none
  bool missing;
};
// With `session` not null, gets the session the record names (0: its files were on the
// disk) and when it was written (0 in the earlier form).
struct cache_record_session {
  int64_t boot;
  int64_t written;
};
bool parse_cache_record(const unsigned char* data, uint64_t length, const wchar_t* app_id, uint32_t* count,
                        cache_record_entry* entries, cache_record_session* session = nullptr);
