// What the launcher keeps in a cache folder besides the application's files, shared with
// the builder, which refuses entries that would collide with it.
//
//   <folder>\.onefile-cache   the record, written last: "OFCACHE3", the application id
//                             (u16 length in UTF-16 units, then the units), the session
//                             the files were written in (the system's boot time, i64; 0
//                             when every file's bytes were on the disk as it was written),
//                             when it was written (i64, 100 ns since 1601), the entry count
//                             (u32), then per entry its size (u64), the XXH64 of its bytes
//                             (u64), the length of its name in UTF-16 units (u16) and the
//                             name; all little-endian. "OFCACHE2", the earlier form, has no
//                             session, times or hashes: its files were all flushed before it
//                             was written, and it is read as a record of session 0
//   <folder>\.onefile-fill    a first start's marker, written first into its sibling:
//                             "OFFILL02" and the application id, as in the record
//   <folder>\.onefile-repair  a repair's private folder: each file it writes again, named
//                             by its entry's index, moved into place once the whole block
//                             is verified
//   <folder>\.onefile-lock    held, not shared, by the one start that repairs the folder
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr wchar_t kCacheRecordName[] = L".onefile-cache";
inline constexpr wchar_t kCacheMarkerName[] = L".onefile-fill";
inline constexpr wchar_t kCacheRepairName[] = L".onefile-repair";
inline constexpr wchar_t kCacheLockName[] = L".onefile-lock";
// The names above as the builder sees them (no entry's first level may fold to one).
inline constexpr const char16_t* kCachePrivateNames[] = {u".onefile-cache", u".onefile-fill", u".onefile-repair",
                                                         u".onefile-lock"};

inline constexpr unsigned char kCacheRecordMagic[8] = {'O', 'F', 'C', 'A', 'C', 'H', 'E', '3'};
inline constexpr unsigned char kCacheRecordFlushedMagic[8] = {'O', 'F', 'C', 'A', 'C', 'H', 'E', '2'};
inline constexpr unsigned char kCacheMarkerMagic[8] = {'O', 'F', 'F', 'I', 'L', 'L', '0', '2'};
// The largest record the launcher writes or reads back.
inline constexpr uint64_t kCacheRecordLimit = 64ull << 20;
// The longest application id, in UTF-16 units.
inline constexpr size_t kCacheAppIdCapacity = 64;

// The record's size before its entries (magic, id, session, time, count), and what each
// entry adds.
inline constexpr uint64_t cache_record_head_size(size_t app_id_units) { return 8 + 2 + 2 * app_id_units + 8 + 8 + 4; }
inline constexpr uint64_t cache_record_entry_size(size_t name_units) { return 8 + 8 + 2 + 2 * name_units; }
