// What the steps of a cache's life share and nothing else uses (launcher/cache.h is the
// interface): the plan of this run's folder, and the helpers that more than one step
// calls, each defined in the step that owns it. The steps, in the order a start meets
// them: cache_1_open.cpp, cache_2_check.cpp, cache_3_readback.cpp, cache_4_fill.cpp,
// cache_5_repair.cpp, cache_6_sweep.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/cache.h"
#include "payload/format.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"
#include "run/run_state.h"

namespace cache_internal {

// What this run does with its folder: decided by open_cache, used by the walk and by
// finish_cache_repair. Reset by every open_cache, so nothing of a lost race's plan
// outlives it.
struct plan_state {
  cache_plan action;
  const wchar_t* folder;
  const wchar_t* app_id;
  // repair: the folder's record, its entries (the lock is unpack_repair_lock)
  unsigned char* record_data;
  uint64_t record_data_length;
  cache_record_entry* recorded;
  uint32_t recorded_count;
  cache_record_session session;
  // repair: a record of another session whose files the read-back did not all vouch for
  // (one could not be read, as when another program holds it without sharing it, or not
  // flushed): the repair's record keeps naming that session, so that the next start reads
  // the folder back again.
  bool unvouched;
  // A repair of a folder whose record is gone: the record is made anew from the walk, as
  // a fill makes it, and `walked_missing` notes per entry whether it was written.
  bool rebuild;
  bool* walked_missing;
  size_t walked_capacity;
  // fill and repair: the record, built as the entries are walked
  unsigned char* record;
  size_t record_length;
  size_t record_capacity;
  uint32_t record_entries;
};
extern plan_state plan;

// A recorded entry's name, terminated, into `name`.
inline void recorded_name(const cache_record_entry& r, wchar_t (&name)[kEntryNameCapacity]) {
  for (size_t u = 0; u < r.units; ++u) name[u] = static_cast<wchar_t>(read_le(r.name + 2 * u, 2));
  name[r.units] = L'\0';
}

// `path` = `folder` + '\' + `name`, the way each step names what it keeps in a folder.
inline void path_below(wide_buffer<kPathCapacity>& path, const wchar_t* folder, const wchar_t* name) {
  path.assign_or_abort(folder);
  path.append_or_abort(L'\\');
  path.append_or_abort(name);
}

// cache_1_open.cpp
// The session of the system this run writes in: its boot time, read once. 0 when it
// cannot be had, and then what is written is flushed, so that a record of session 0 is true.
int64_t current_session();
[[noreturn]] void refuse(const wchar_t* path);
// Whether the folder held by `held` is a folder of this user's at `folder`, and no link.
bool is_users_folder(native_handle held, const wchar_t* folder);

// cache_2_check.cpp
enum class folder_state { complete, incomplete, tainted };

// Looks at one entry level by level below the folder, never through a link: a link (or a
// file where a folder should be, or a folder where the file should be) at any level
// taints the folder; a missing or resized file is to be written again.
folder_state look_at_entry(const wchar_t* folder, const wchar_t* name, uint64_t size);
// Every recorded entry, as look_at_entry would see it; notes in the plan which are missing.
folder_state check_entries(const wchar_t* folder);

// cache_3_readback.cpp
// A record of another session, its folder found whole by sizes: each file is read and
// its hash compared with the record's; one that differs is marked missing, to be written
// again. When this session cannot be told, each file found as recorded is flushed, as a
// fill flushes what it writes: its bytes may have been written in this very session. False
// when a file could not be read for another reason than its absence (a program holds it
// without sharing it), or not flushed: its bytes are then not known to be on the disk.
bool check_contents(const wchar_t* folder);
// After check_contents found every file as recorded: the record written again under a new
// head, through the repair folder (flushed there, then moved over the old one). Marked as
// on the disk (session 0) when every file was read back in a session of the system that
// began after the record was written (what was read then came from the disk), or, when
// this session cannot be told, read back and flushed; else it names this session. Left as
// it is when a file could not be read back (nor flushed), or when it cannot be written (no
// room, no access): the next start checks again.
void restamp_record(const wchar_t* folder, bool all_read);

// cache_4_fill.cpp
// A record's head: magic, application id, the session its files were written in (0: on
// the disk), when, and the entry count.
constexpr size_t kRecordHeadCapacity = 10 + 2 * kCacheAppIdCapacity + 8 + 8 + 4;
size_t record_head(unsigned char (&head)[kRecordHeadCapacity], int64_t session, uint32_t entries);
// The session a record of what this run wrote names: this one, or 0 once flushed.
int64_t written_session();
// A small file of the launcher's own, new or replacing, `head` then `body`, flushed to the
// disk before it is closed: 0, kErrorOpenFailed when it cannot be made, or the system's
// code of the write or flush that failed.
constexpr uint32_t kErrorOpenFailed = 0xFFFFFFFFu;
uint32_t write_small_file(const wchar_t* path, const void* head, size_t head_length, const void* body,
                          size_t body_length);

// cache_5_repair.cpp
void release_repair_lock();
// The repair lock, held in unpack_repair_lock: one repairer per folder; the others wait
// here, then find the folder whole. Only another's hold (a sharing violation) is waited
// for: a lock that cannot be opened for another reason (a folder or a link of that name,
// no access) will not become one that can, and ends the start.
void take_repair_lock(const wchar_t* folder);
// The repair's private folder, fresh: what a repairer that died left there goes.
bool make_repair_folder(const wchar_t* folder);

// cache_6_sweep.cpp
// A name for setting a folder aside: "<prefix>.partial_<pid>_<n>", a sibling's name that
// this run's own sweep passes over.
bool aside_name(wchar_t* path, size_t capacity, const wchar_t* prefix, size_t prefix_length);

}  // namespace cache_internal
