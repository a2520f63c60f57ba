#include "launcher/cache.h"

#include <cstdlib>
#include <cstring>

#include "launcher/directories.h"
#include "payload/case_fold.h"
#include "payload/content_hash.h"
#include "run/fail.h"
#include "run/messages.h"
#include "run/run_state.h"
#include "payload/format.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"
#include "roles/cleanup.h"

namespace {

constexpr wchar_t kPartialMarker[] = L".partial_";
constexpr size_t kIdentityLength = 32;
// A hold refused by a sharing violation is someone's probe (a scanner, another
// launcher's look at its directories), over in moments: tried again for up to 100 * 50 ms
// before the folder counts as unusable.
constexpr int kHoldAttempts = 100;
constexpr uint32_t kHoldRetryMs = 50;
// The sibling's rename into place, refused while a scanner looks at a new file: tried
// again for up to 40 * 50 ms.
constexpr int kRenameAttempts = 40;
constexpr uint32_t kRenameRetryMs = 50;
constexpr uint32_t kLockRetryMs = 20;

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
plan_state plan;

// The session of the system this run writes in: its boot time, read once. 0 when it
// cannot be had, and then what is written is flushed, so that a record of session 0 is true.
int64_t session_boot = -1;
int64_t current_session() {
  if (session_boot < 0) session_boot = system_boot_time_100ns();
  return session_boot;
}

// Whether a record's files may not have reached the disk in full: written in another
// session of the system than this one (or this one cannot be told).
bool from_another_session(const cache_record_session& session) {
  return session.boot != 0 && session.boot != current_session();
}

void release_repair_lock() {
  if (unpack_repair_lock != nullptr) close_handle(unpack_repair_lock);
  unpack_repair_lock = nullptr;
}

void reset_plan() {
  std::free(plan.record_data);
  std::free(plan.recorded);
  std::free(plan.record);
  std::free(plan.walked_missing);
  release_repair_lock();
  plan = plan_state{};
}

[[noreturn]] void refuse(const wchar_t* path) { fail_cache_refused(path); }

void append_record(const void* data, size_t n) {
  if (plan.record_length + n > kCacheRecordLimit) fail_with_message(kMessageBadPayload);
  if (plan.record_length + n > plan.record_capacity) {
    size_t capacity = plan.record_capacity == 0 ? 4096 : plan.record_capacity;
    while (capacity < plan.record_length + n) capacity *= 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(plan.record, capacity));
    if (grown == nullptr) fail_with_message(kMessageNoMemory);
    plan.record = grown;
    plan.record_capacity = capacity;
  }
  std::memcpy(plan.record + plan.record_length, data, n);
  plan.record_length += n;
}

void put_le(unsigned char* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The magic and the application id, as the record and the marker both begin.
size_t identity_head(unsigned char* out, const unsigned char* magic, const wchar_t* app_id) {
  std::memcpy(out, magic, 8);
  size_t units = wide_length(app_id);
  put_le(out + 8, units, 2);
  for (size_t u = 0; u < units; ++u) put_le(out + 10 + 2 * u, static_cast<uint16_t>(app_id[u]), 2);
  return 10 + 2 * units;
}

// A record's head: magic, application id, the session its files were written in (0: on
// the disk), when, and the entry count.
constexpr size_t kRecordHeadCapacity = 10 + 2 * kCacheAppIdCapacity + 8 + 8 + 4;
size_t record_head(unsigned char (&head)[kRecordHeadCapacity], int64_t session, uint32_t entries) {
  size_t length = identity_head(head, kCacheRecordMagic, plan.app_id);
  put_le(head + length, static_cast<uint64_t>(session), 8);
  put_le(head + length + 8, static_cast<uint64_t>(system_time_100ns()), 8);
  put_le(head + length + 16, entries, 4);
  return length + 20;
}

// The session a record of what this run wrote names: this one, or 0 once flushed.
int64_t written_session() { return cache_flushes_files() ? 0 : current_session(); }

// A rebuild's walk: whether the entry at `index` was found missing or resized.
void note_walked(size_t index, bool missing) {
  if (index >= plan.walked_capacity) {
    size_t capacity = plan.walked_capacity == 0 ? 256 : 2 * plan.walked_capacity;
    while (capacity <= index) capacity *= 2;
    auto* grown = static_cast<bool*>(std::realloc(plan.walked_missing, capacity * sizeof(bool)));
    if (grown == nullptr) fail_with_message(kMessageNoMemory);
    plan.walked_missing = grown;
    plan.walked_capacity = capacity;
  }
  plan.walked_missing[index] = missing;
}

// A rebuild, after its walk: the record it noted becomes the plan's, with each entry
// missing as the walk found it, for finish_cache_repair.
void adopt_walked_record() {
  unsigned char head[kRecordHeadCapacity];
  size_t head_length = record_head(head, written_session(), plan.record_entries);
  uint64_t length = head_length + plan.record_length;
  auto* data = static_cast<unsigned char*>(std::malloc(length));
  if (data == nullptr) fail_with_message(kMessageNoMemory);
  std::memcpy(data, head, head_length);
  if (plan.record_length > 0) std::memcpy(data + head_length, plan.record, plan.record_length);
  std::free(plan.record_data);
  std::free(plan.recorded);
  plan.record_data = data;
  plan.record_data_length = length;
  plan.recorded = static_cast<cache_record_entry*>(std::calloc(plan.record_entries, sizeof(cache_record_entry)));
  if (plan.recorded == nullptr) fail_with_message(kMessageNoMemory);
  uint32_t count = 0;
  if (!parse_cache_record(data, length, plan.app_id, &count, plan.recorded, &plan.session)) {
    fail_with_message(kMessageBadPayload);
  }
  plan.recorded_count = count;
  for (uint32_t i = 0; i < count; ++i) plan.recorded[i].missing = plan.walked_missing[i];
}

// A recorded entry's name, terminated, into `name`.
void recorded_name(const cache_record_entry& r, wchar_t (&name)[kEntryNameCapacity]) {
  for (size_t u = 0; u < r.units; ++u) name[u] = static_cast<wchar_t>(read_le(r.name + 2 * u, 2));
  name[r.units] = L'\0';
}

// Whether the folder held by `held` is a folder of this user's at `folder`, and no link.
bool is_users_folder(native_handle held, const wchar_t* folder) {
  return !held_is_link_or_file(held) && kind_of_path(folder, nullptr) == path_kind::directory &&
         owned_by_current_user(folder);
}

// path = a + '\' + b, or false when it does not fit (nothing here may abort).
bool join(wchar_t* path, size_t capacity, const wchar_t* a, const wchar_t* b) {
  wide_span span{path, capacity, 0};
  span.clear();
  return span.try_append(a) && span.try_append(L'\\') && span.try_append(b);
}

// A name for setting a folder aside: "<prefix>.partial_<pid>_<n>", a sibling's name that
// this run's own sweep passes over.
bool aside_name(wchar_t* path, size_t capacity, const wchar_t* prefix, size_t prefix_length) {
  wide_span span{path, capacity, 0};
  span.clear();
  for (size_t i = 0; i < prefix_length; ++i) {
    if (!span.try_append(prefix[i])) return false;
  }
  return span.try_append(kPartialMarker) &&
         span.try_append(format_decimal(static_cast<long>(current_process_id())).text) && span.try_append(L'_') &&
         span.try_append(format_decimal(system_time_100ns() % 1000000007).text);
}

// Whether the file at `path` holds `magic` and `app_id` (the marker), or a record naming
// `app_id`. Never aborts.
bool file_names_app(const wchar_t* path, const unsigned char* magic, const wchar_t* app_id) {
  if (kind_of_path(path, nullptr) != path_kind::file) return false;
  uint64_t length = 0;
  unsigned char* data = read_whole_file(path, kCacheRecordLimit, &length);
  if (data == nullptr) return false;
  uint64_t at = 0;
  bool named = false;
  if (magic == kCacheRecordMagic) {
    uint32_t count = 0;
    named = parse_cache_record(data, length, app_id, &count, nullptr);
  } else {
    named = has_identity_head(data, length, magic, app_id, &at) && at == length;
  }
  std::free(data);
  return named;
}

enum class record_state { missing, invalid, valid };

// Reads the folder's record into the plan. Missing only when there is nothing of that
// name at all: a link or a folder there is not a record.
record_state read_record(const wchar_t* folder, const wchar_t* app_id) {
  std::free(plan.record_data);
  std::free(plan.recorded);
  plan.record_data = nullptr;
  plan.record_data_length = 0;
  plan.recorded = nullptr;
  plan.recorded_count = 0;
  static wide_buffer<kPathCapacity> path;
  path.assign_or_abort(folder);
  path.append_or_abort(L'\\');
  path.append_or_abort(kCacheRecordName);
  switch (kind_of_path(path.text, nullptr)) {
    case path_kind::missing:
      return record_state::missing;
    case path_kind::file:
      break;
    default:
      return record_state::invalid;
  }
  uint64_t length = 0;
  unsigned char* data = read_whole_file(path.text, kCacheRecordLimit, &length);
  uint32_t count = 0;
  if (data == nullptr || !parse_cache_record(data, length, app_id, &count, nullptr)) {
    std::free(data);
    return record_state::invalid;
  }
  plan.record_data = data;
  plan.record_data_length = length;
  plan.recorded = static_cast<cache_record_entry*>(std::calloc(count, sizeof(cache_record_entry)));
  if (plan.recorded == nullptr) fail_with_message(kMessageNoMemory);
  plan.recorded_count = count;
  parse_cache_record(data, length, app_id, &count, plan.recorded, &plan.session);
  return record_state::valid;
}

enum class folder_state { complete, incomplete, tainted };

// Looks at one entry level by level below the folder, never through a link: a link (or a
// file where a folder should be, or a folder where the file should be) at any level
// taints the folder; a missing or resized file is to be written again.
folder_state look_at_entry(const wchar_t* folder, const wchar_t* name, uint64_t size) {
  static wide_buffer<kPathCapacity> path;
  path.assign_or_abort(folder);
  for (size_t start = 0;;) {
    size_t end = start;
    while (name[end] != L'\0' && name[end] != L'\\') ++end;
    path.append_or_abort(L'\\');
    for (size_t u = start; u < end; ++u) path.append_or_abort(name[u]);
    bool last = name[end] == L'\0';
    uint64_t found_size = 0;
    path_kind kind = kind_of_path(path.text, &found_size);
    if (kind == path_kind::link || (kind == path_kind::file && !last) || (kind == path_kind::directory && last)) {
      return folder_state::tainted;
    }
    if (kind == path_kind::missing || (last && found_size != size)) return folder_state::incomplete;
    if (last) return folder_state::complete;
    start = end + 1;
  }
}

// The check of a whole folder against its record looks at each entry, and at each folder
// above one, once by name, every folder before what is in it: what it finds is what
// look_at_entry would see entry by entry. (A look by name costs the process alone; a
// listing, under Wine, costs calls to its server too, and more than all the looks.)
// A name that is there in two spellings, as only a file system that tells case apart
// holds, shows in a listing alone, and only when the folder was written to after the fill:
// so a folder whose last write is not before the record's is listed as well. Its names
// are matched folded as Windows compares them. A node per entry and per folder above one.
constexpr uint32_t kNoEntry = 0xFFFFFFFFu;  // a folder's node
struct check_node {
  uint32_t parent;  // the folder node above; node 0 is the cache folder itself
  uint32_t path_start;  // the node's path below the cache folder: names[path_start, name_end)
  uint32_t name_start;  // its own name: names[name_start, name_end)
  uint32_t name_end;
  uint32_t entry;  // the record's index, or kNoEntry
  bool found;
  bool listed;  // seen in its folder's listing
};

struct check_tree {
  wchar_t* names = nullptr;
  check_node* nodes = nullptr;
  uint32_t node_count = 0;
  uint32_t* slots = nullptr;  // open addressing by (parent, folded name): node index + 1, 0 free
  size_t slot_mask = 0;

  ~check_tree() {
    std::free(names);
    std::free(nodes);
    std::free(slots);
  }

  static uint32_t hash(uint32_t parent, const wchar_t* name, size_t length) {
    uint32_t h = 2166136261u ^ parent * 0x9E3779B1u;
    for (size_t i = 0; i < length; ++i) h = (h ^ fold_unit(static_cast<char16_t>(name[i]))) * 16777619u;
    return h;
  }

  bool same_name(const check_node& node, const wchar_t* name, size_t length) const {
    if (node.name_end - node.name_start != length) return false;
    for (size_t i = 0; i < length; ++i) {
      if (fold_unit(static_cast<char16_t>(names[node.name_start + i])) != fold_unit(static_cast<char16_t>(name[i]))) {
        return false;
      }
    }
    return true;
  }

  // The slot of (parent, name): the node there, or the free slot where it would go.
  uint32_t* slot(uint32_t parent, const wchar_t* name, size_t length) {
    for (size_t at = hash(parent, name, length) & slot_mask;; at = (at + 1) & slot_mask) {
      uint32_t* s = slots + at;
      if (*s == 0 || (nodes[*s - 1].parent == parent && same_name(nodes[*s - 1], name, length))) return s;
    }
  }

  // The record's entries and the folders above them. False when the record names one
  // path as a file and as a folder, or one file twice in two spellings.
  bool build() {
    size_t units = 0;
    size_t levels = 1;
    for (uint32_t i = 0; i < plan.recorded_count; ++i) {
      units += plan.recorded[i].units;
      for (size_t u = 0; u < plan.recorded[i].units; ++u) levels += read_le(plan.recorded[i].name + 2 * u, 2) == L'\\';
      ++levels;
    }
    size_t slot_count = 16;
    while (slot_count < 2 * levels) slot_count *= 2;
    names = static_cast<wchar_t*>(std::malloc((units + 1) * sizeof(wchar_t)));
    nodes = static_cast<check_node*>(std::malloc(levels * sizeof(check_node)));
    slots = static_cast<uint32_t*>(std::calloc(slot_count, sizeof(uint32_t)));
    if (names == nullptr || nodes == nullptr || slots == nullptr) fail_with_message(kMessageNoMemory);
    slot_mask = slot_count - 1;
    nodes[node_count++] = check_node{0, 0, 0, 0, kNoEntry, true, false};
    uint32_t at = 0;
    for (uint32_t i = 0; i < plan.recorded_count; ++i) {
      const cache_record_entry& r = plan.recorded[i];
      uint32_t start = at;
      for (size_t u = 0; u < r.units; ++u) names[at++] = static_cast<wchar_t>(read_le(r.name + 2 * u, 2));
      uint32_t parent = 0;
      for (uint32_t level = start; level < at;) {
        uint32_t end = level;
        while (end < at && names[end] != L'\\') ++end;
        bool last = end == at;
        uint32_t* s = slot(parent, names + level, end - level);
        if (*s == 0) {
          nodes[node_count] = check_node{parent, start, level, end, last ? i : kNoEntry, false, false};
          *s = ++node_count;
        } else if (last || nodes[*s - 1].entry != kNoEntry) {
          return false;
        }
        parent = *s - 1;
        level = end + 1;
      }
    }
    return true;
  }

  // The path of node `index` below `folder` into `path`.
  void path_of(wide_buffer<kPathCapacity>& path, const wchar_t* folder, uint32_t index) const {
    path.assign_or_abort(folder);
    if (index == 0) return;
    path.append_or_abort(L'\\');
    for (uint32_t u = nodes[index].path_start; u < nodes[index].name_end; ++u) path.append_or_abort(names[u]);
  }

  // Lists the folder of node `index`: false when one of the record's names shows there
  // twice, in two spellings.
  bool listed_once(const wchar_t* folder, uint32_t index) {
    static wide_buffer<kPathCapacity> pattern;
    static directory_entry found;
    path_of(pattern, folder, index);
    pattern.append_or_abort(L'\\');
    pattern.append_or_abort(L'*');
    native_handle search = find_first_entry(pattern.text, &found);
    if (search == nullptr) return true;  // gone or unreadable since its look: nothing seen twice
    bool twice = false;
    do {
      uint32_t s = *slot(index, found.name, wide_length(found.name));
      if (s == 0) continue;  // not the record's: the application's own, or the launcher's
      twice = nodes[s - 1].listed;
      nodes[s - 1].listed = true;
    } while (!twice && find_next_entry(search, &found));
    close_search(search);
    return !twice;
  }

  // Looks at every node, each folder before what is in it (build makes the nodes in that
  // order); false when the folder is tainted. Below a missing folder nothing is looked
  // at: all of it is missing.
  bool look(const wchar_t* folder) {
    static wide_buffer<kPathCapacity> path;
    path.assign_or_abort(folder);
    path.append_or_abort(L'\\');
    path.append_or_abort(kCacheRecordName);
    // Its time unread, every folder is listed.
    int64_t recorded = INT64_MIN;
    if (kind_of_path(path.text, nullptr, &recorded) != path_kind::file) recorded = INT64_MIN;
    int64_t written = 0;
    if (kind_of_path(folder, nullptr, &written) != path_kind::directory) return false;
    if (written >= recorded && !listed_once(folder, 0)) return false;
    for (uint32_t n = 1; n < node_count; ++n) {
      check_node& node = nodes[n];
      if (!nodes[node.parent].found) continue;
      path_of(path, folder, n);
      uint64_t size = 0;
      path_kind kind = kind_of_path(path.text, &size, &written);
      bool folder_expected = node.entry == kNoEntry;
      // A link at any level, or a file where a folder should be or the reverse.
      if (kind == path_kind::link || (kind == path_kind::file && folder_expected) ||
          (kind == path_kind::directory && !folder_expected)) {
        return false;
      }
      // Missing, or resized: written again.
      node.found = kind != path_kind::missing && (folder_expected || size == plan.recorded[node.entry].size);
      if (node.found && folder_expected && written >= recorded && !listed_once(folder, n)) return false;
    }
    return true;
  }
};

// Every recorded entry, as look_at_entry would see it; notes in the plan which are missing.
folder_state check_entries(const wchar_t* folder) {
  check_tree tree;
  if (!tree.build() || !tree.look(folder)) return folder_state::tainted;
  folder_state state = folder_state::complete;
  for (uint32_t n = 1; n < tree.node_count; ++n) {
    const check_node& node = tree.nodes[n];
    if (node.entry == kNoEntry) continue;
    plan.recorded[node.entry].missing = !node.found;
    if (!node.found) state = folder_state::incomplete;
  }
  return state;
}

// Holds `path` (see hold_directory_checked), trying again while a probe refuses it, up to
// `attempts` times in all.
uint32_t hold_folder(const wchar_t* path, bool may_rename, int attempts, native_handle* held) {
  uint32_t error = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) sleep_ms(kHoldRetryMs);
    error = hold_directory_checked(path, may_rename, held);
    if (error != kErrorSharingViolation) break;
  }
  return error;
}

// This build's own folder, unusable as it is (its record gone, a link inside): renamed
// aside and, when no link is inside, removed; never another identity's folder. 0 when the
// folder is gone from its name (set aside here, or by another start meanwhile), else the
// system's code (kErrorSharingViolation while a running instance holds it); a link or a
// file in its place now is refused. `attempts` as for hold_folder.
uint32_t set_aside(const wchar_t* folder, int attempts) {
  static wchar_t aside[kPathCapacity];
  native_handle held = nullptr;
  uint32_t error = hold_folder(folder, true, attempts, &held);
  if (error == kErrorFileNotFound || error == kErrorPathNotFound) return 0;
  if (error != 0) return error;
  if (held_is_link_or_file(held) || kind_of_path(folder, nullptr) != path_kind::directory ||
      !aside_name(aside, kPathCapacity, folder, wide_length(folder))) {
    refuse(folder);
  }
  error = rename_held_directory(held, aside);
  close_handle(held);
  if (error != 0) return kind_of_path(folder, nullptr) == path_kind::missing ? 0 : error;
  // A link inside stays where it is, with the folder around it: deleting or renaming a
  // link could act on its target (Wine does), and its target is not ours.
  if (!tree_has_link(aside)) remove_tree(aside);
  return 0;
}

// The repair lock, held in unpack_repair_lock: one repairer per folder; the others wait
// here, then find the folder whole. Only another's hold (a sharing violation) is waited
// for: a lock that cannot be opened for another reason (a folder or a link of that name,
// no access) will not become one that can, and ends the start.
void take_repair_lock(const wchar_t* folder) {
  static wide_buffer<kPathCapacity> path;
  path.assign_or_abort(folder);
  path.append_or_abort(L'\\');
  path.append_or_abort(kCacheLockName);
  for (;;) {
    uint32_t error = 0;
    unpack_repair_lock = open_lock_file(path.text, &error);
    if (unpack_repair_lock != nullptr) return;
    if (error != kErrorSharingViolation) fail_with_path_and_system_error(kFormatRepairLockFailed, path.text, error);
    unpack_stop_point(nullptr);
    sleep_ms(kLockRetryMs);
  }
}

// The repair's private folder, fresh: what a repairer that died left there goes.
bool make_repair_folder(const wchar_t* folder) {
  static wide_buffer<kPathCapacity> path;
  path.assign_or_abort(folder);
  path.append_or_abort(L'\\');
  path.append_or_abort(kCacheRepairName);
  switch (kind_of_path(path.text, nullptr)) {
    case path_kind::missing:
      break;
    case path_kind::directory:
      if (tree_has_link(path.text)) return false;
      remove_tree(path.text);
      break;
    default:
      return false;
  }
  uint32_t error = create_private_directory(path.text);
  if (error != 0) fail_with_system_error(kMessageWriteFailed, error);
  return true;
}

// A small file of the launcher's own, new or replacing, `head` then `body`, flushed to the
// disk before it is closed: 0, kErrorOpenFailed when it cannot be made, or the system's
// code of the write or flush that failed.
constexpr uint32_t kErrorOpenFailed = 0xFFFFFFFFu;
uint32_t write_small_file(const wchar_t* path, const void* head, size_t head_length, const void* body,
                          size_t body_length) {
  native_handle file = create_file_for_writing(path);
  if (file == nullptr) return kErrorOpenFailed;
  unpack_open_file = file;
  uint32_t error = 0;
  if (!write_file(file, head, static_cast<uint32_t>(head_length)) ||
      (body_length > 0 && !write_file(file, body, static_cast<uint32_t>(body_length))) || !flush_file(file)) {
    error = last_error();
    if (error == 0) error = kErrorOpenFailed;
  }
  unpack_open_file = nullptr;
  close_handle(file);
  return error;
}

// A record of another session, its folder found whole by sizes: each file is read and
// its hash compared with the record's; one that differs is marked missing, to be written
// again. When this session cannot be told, each file found as recorded is flushed, as a
// fill flushes what it writes: its bytes may have been written in this very session. False
// when a file could not be read for another reason than its absence (a program holds it
// without sharing it), or not flushed: its bytes are then not known to be on the disk.
bool check_contents(const wchar_t* folder) {
  static wide_buffer<kPathCapacity> path;
  static wchar_t name[kEntryNameCapacity];
  constexpr uint32_t kReadSize = 1u << 20;
  auto* buffer = static_cast<unsigned char*>(std::malloc(kReadSize));
  if (buffer == nullptr) fail_with_message(kMessageNoMemory);
  const bool flush = cache_flushes_files();
  bool all_read = true;
  for (uint32_t i = 0; i < plan.recorded_count; ++i) {
    cache_record_entry& r = plan.recorded[i];
    if (r.missing) continue;
    unpack_stop_point(nullptr);
    recorded_name(r, name);
    path.assign_or_abort(folder);
    path.append_or_abort(L'\\');
    path.append_or_abort(name);
    native_handle file = open_file_for_reading(path.text);
    if (file == nullptr) {
      uint32_t error = last_error();
      if (error == kErrorFileNotFound || error == kErrorPathNotFound) {
        r.missing = true;
      } else {
        all_read = false;
      }
      continue;
    }
    content_hash hash;
    uint64_t total = 0;
    bool read = true;
    for (uint32_t got = 0;; total += got) {
      if (!read_file(file, buffer, kReadSize, &got)) {
        read = false;
        break;
      }
      if (got == 0) break;
      hash.add(buffer, got);
    }
    close_handle(file);
    if (!read) {
      all_read = false;
    } else if (total != r.size || hash.value() != r.hash) {
      r.missing = true;
    } else if (flush) {
      flush_in_background(path.text);
    }
  }
  std::free(buffer);
  if (flush && finish_background_flushes() != 0) all_read = false;
  return all_read;
}

// After check_contents found every file as recorded: the record written again under a new
// head, through the repair folder (flushed there, then moved over the old one). Marked as
// on the disk (session 0) when every file was read back in a session of the system that
// began after the record was written (what was read then came from the disk), or, when
// this session cannot be told, read back and flushed; else it names this session. Left as
// it is when a file could not be read back (nor flushed), or when it cannot be written (no
// room, no access): the next start checks again.
void restamp_record(const wchar_t* folder, bool all_read) {
  if (!all_read) return;
  int64_t now = current_session();
  bool on_disk = now == 0 || now > plan.session.written;
  static wide_buffer<kPathCapacity> from;
  static wide_buffer<kPathCapacity> to;
  if (!make_repair_folder(folder)) return;
  unsigned char head[kRecordHeadCapacity];
  size_t head_length = record_head(head, on_disk ? 0 : now, plan.recorded_count);
  // The entries as the record holds them, after its own head (as long as the new one:
  // only this form names a session).
  if (plan.record_data_length < head_length) return;
  from.assign_or_abort(folder);
  from.append_or_abort(L'\\');
  from.append_or_abort(kCacheRepairName);
  from.append_or_abort(L'\\');
  from.append_or_abort(kCacheRecordName);
  to.assign_or_abort(folder);
  to.append_or_abort(L'\\');
  to.append_or_abort(kCacheRecordName);
  if (write_small_file(from.text, head, head_length, plan.record_data + head_length,
                       plan.record_data_length - head_length) == 0) {
    move_file_replacing(from.text, to.text);
  }
  from.cut_at_last(L'\\');
  remove_tree(from.text);
}

}  // namespace

bool is_cache_identity_name(const wchar_t* name) {
  size_t i = 0;
  for (; i < kIdentityLength; ++i) {
    wchar_t c = name[i];
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return name[i] == L'\0';
}

bool is_cache_partial_name(const wchar_t* name, uint32_t* pid) {
  for (size_t i = 0; i < kIdentityLength; ++i) {
    wchar_t c = name[i];
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  const wchar_t* at = name + kIdentityLength;
  for (const wchar_t* m = kPartialMarker; *m != L'\0'; ++m, ++at) {
    if (*at != *m) return false;
  }
  // A decimal number without leading zeros, below `limit`.
  auto number = [&at](uint64_t limit, uint64_t* value) {
    const wchar_t* start = at;
    *value = 0;
    for (; *at >= L'0' && *at <= L'9'; ++at) {
      if (at - start >= 20 || *value > (limit - (*at - L'0')) / 10) return false;
      *value = *value * 10 + static_cast<uint64_t>(*at - L'0');
    }
    return at != start && (at - start == 1 || *start != L'0');
  };
  uint64_t process = 0;
  uint64_t n = 0;
  if (!number(0xFFFFFFFFull, &process) || *at++ != L'_' || !number(~0ull, &n) || *at != L'\0') return false;
  *pid = static_cast<uint32_t>(process);
  return true;
}

cache_plan open_cache(const wchar_t* root, bool user_level, const wchar_t* folder, const wchar_t* app_id) {
  reset_plan();
  plan.folder = folder;
  plan.app_id = app_id;
  if (user_level) {  // the folder all users share: anyone's, but a folder (made below when missing)
    static wide_buffer<kPathCapacity> shared;
    shared.assign_or_abort(root);
    shared.cut_at_last(L'\\');
    path_kind kind = kind_of_path(shared.text, nullptr);
    if (kind != path_kind::missing && kind != path_kind::directory) refuse(shared.text);
  }
  switch (kind_of_path(root, nullptr)) {
    case path_kind::missing: {
      ensure_parent_directories(root);
      if (kind_of_path(root, nullptr) == path_kind::missing) {
        uint32_t error = create_private_directory(root);
        if (error != 0 && kind_of_path(root, nullptr) != path_kind::directory) {
          fail_with_system_error(kMessageRootFailed, error);
        }
      }
      if (kind_of_path(root, nullptr) != path_kind::directory || !owned_by_current_user(root)) refuse(root);
      break;
    }
    case path_kind::directory:
      if (!owned_by_current_user(root)) refuse(root);
      break;
    default:
      refuse(root);
  }

  // A folder without its record that other instances hold cannot be set aside: it is
  // made whole in place instead, its entries checked against the block as it is walked.
  bool in_place = false;
  for (;;) {
    // Held before it is looked at: from here on no other build's sweep can take it away.
    // Not there at the hold: a first start's to make.
    native_handle held = nullptr;
    uint32_t error = hold_folder(folder, false, kHoldAttempts, &held);
    if (error == kErrorFileNotFound || error == kErrorPathNotFound) return plan.action = cache_plan::fill;
    if (error != 0) fail_with_path_and_system_error(kFormatCacheOpenFailed, folder, error);
    unpack_sign.store(held);  // closed by an error exit like any hold
    if (!is_users_folder(held, folder)) refuse(folder);
    for (int pass = 0;; ++pass) {
      plan.unvouched = false;
      record_state record = read_record(folder, app_id);
      if (record == record_state::invalid) refuse(folder);
      if (record == record_state::missing && in_place) {
        if (pass == 0) {  // looked at again as the only repairer: the one before may have mended it
          take_repair_lock(folder);
          continue;
        }
        if (!make_repair_folder(folder)) {
          fail_with_path_and_system_error(kFormatCacheAsideFailed, folder, kErrorSharingViolation);
        }
        plan.rebuild = true;
        return plan.action = cache_plan::repair;
      }
      folder_state state = record == record_state::missing ? folder_state::tainted : check_entries(folder);
      // Written in another session of the system: what the sizes do not show (a file whose
      // bytes never reached the disk) is looked for by one start, reading every file.
      bool another_session = record == record_state::valid && from_another_session(plan.session);
      bool all_read = true;
      if (another_session && state != folder_state::tainted && pass > 0) {
        all_read = check_contents(folder);
        plan.unvouched = !all_read;
        for (uint32_t i = 0; i < plan.recorded_count; ++i) {
          if (plan.recorded[i].missing) state = folder_state::incomplete;
        }
      }
      if (state == folder_state::tainted || (state == folder_state::incomplete && pass > 0 &&
                                             !make_repair_folder(folder))) {
        close_handle(unpack_sign.exchange(nullptr));
        release_repair_lock();
        // A folder that can be made whole in place is set aside only when nobody holds it;
        // one that cannot is waited for while a probe looks at it.
        bool mendable = record == record_state::missing;
        error = set_aside(folder, mendable ? 1 : kHoldAttempts);
        if (error == 0) return plan.action = cache_plan::fill;
        if (!mendable || error != kErrorSharingViolation) {
          fail_with_path_and_system_error(kFormatCacheAsideFailed, folder, error);
        }
        in_place = true;
        break;
      }
      if (state == folder_state::complete && another_session && pass == 0) {
        take_repair_lock(folder);  // looked at again as the only checker: the one before may have done it
        continue;
      }
      if (state == folder_state::complete) {
        if (another_session) restamp_record(folder, all_read);
        release_repair_lock();
        return plan.action = cache_plan::use;
      }
      if (pass > 0) return plan.action = cache_plan::repair;
      // Incomplete: looked at again once this run is the only repairer, since the one
      // before may have mended it meanwhile.
      take_repair_lock(folder);
    }
  }
}

bool hold_filled_cache(const wchar_t* folder) {
  native_handle held = nullptr;
  if (hold_folder(folder, false, kHoldAttempts, &held) != 0) return false;
  unpack_sign.store(held);
  if (!is_users_folder(held, folder)) {
    close_handle(unpack_sign.exchange(nullptr));
    return false;
  }
  plan.action = cache_plan::use;
  return true;
}

bool cache_wants_entry(size_t index, const wchar_t* name, uint64_t size) {
  if (plan.action == cache_plan::fill) return true;
  if (plan.rebuild) {  // written when missing or resized in the folder as it is
    folder_state state = look_at_entry(plan.folder, name, size);
    // Tainted, it would be set aside; but others hold it (that is why it is mended here).
    if (state == folder_state::tainted) {
      fail_with_path_and_system_error(kFormatCacheAsideFailed, plan.folder, kErrorSharingViolation);
    }
    note_walked(index, state == folder_state::incomplete);
    return state == folder_state::incomplete;
  }
  if (index >= plan.recorded_count) refuse(plan.folder);
  const cache_record_entry& r = plan.recorded[index];
  size_t units = wide_length(name);
  bool same = units == r.units && size == r.size;
  for (size_t u = 0; same && u < units; ++u) same = static_cast<uint16_t>(name[u]) == read_le(r.name + 2 * u, 2);
  if (!same) refuse(plan.folder);
  return r.missing;
}

void cache_note_entry(const wchar_t* name, uint64_t size, uint64_t hash) {
  size_t units = wide_length(name);
  unsigned char head[18];
  put_le(head, size, 8);
  put_le(head + 8, hash, 8);
  put_le(head + 16, units, 2);
  append_record(head, sizeof head);
  for (size_t u = 0; u < units; ++u) {
    unsigned char unit[2];
    put_le(unit, static_cast<uint16_t>(name[u]), 2);
    append_record(unit, 2);
  }
  ++plan.record_entries;
}

bool cache_flushes_files() { return current_session() == 0; }

void set_cache_session_for_tests(int64_t boot) { session_boot = boot; }

void cache_entry_target(size_t index, wchar_t* path, size_t capacity) {
  if (plan.action != cache_plan::repair) return;
  wide_span span{path, capacity, 0};
  span.clear();
  span.append_or_abort(plan.folder);
  span.append_or_abort(L'\\');
  span.append_or_abort(kCacheRepairName);
  span.append_or_abort(L'\\');
  span.append_or_abort(format_decimal(static_cast<long long>(index)).text);
}

void cache_check_walk_end(const wchar_t* folder, size_t entries) {
  if (plan.rebuild) {
    adopt_walked_record();
  } else if (plan.action == cache_plan::repair && entries != plan.recorded_count) {
    refuse(folder);
  }
}

void finish_cache_repair() {
  static wide_buffer<kPathCapacity> from;
  static wide_buffer<kPathCapacity> to;
  static wchar_t name[kEntryNameCapacity];
  for (uint32_t i = 0; i < plan.recorded_count; ++i) {
    const cache_record_entry& r = plan.recorded[i];
    if (!r.missing) continue;
    recorded_name(r, name);
    // The levels above the file, made where missing; the lock keeps other starts out, and
    // a link found now refuses the folder rather than be followed.
    to.assign_or_abort(plan.folder);
    to.append_or_abort(L'\\');
    for (const wchar_t* c = name; *c != L'\0'; ++c) {
      if (*c == L'\\') {
        path_kind kind = kind_of_path(to.text, nullptr);
        if (kind == path_kind::missing && !create_directory(to.text)) {
          fail_with_system_error(kMessageWriteFailed, last_error());
        }
        if (kind != path_kind::missing && kind != path_kind::directory) refuse(plan.folder);
      }
      to.append_or_abort(*c);
    }
    cache_entry_target(i, from.text, kPathCapacity);
    from.sync_length();
    uint32_t error = move_file_replacing(from.text, to.text);
    if (error != 0) fail_with_system_error(kMessageWriteFailed, error);
  }
  cache_entry_target(0, from.text, kPathCapacity);
  from.sync_length();
  from.cut_at_last(L'\\');
  // The record last, as a fill writes it: it says the folder is whole, and names this
  // session, in which the files just moved in were written.
  write_cache_record(from.text);
  from.append_or_abort(L'\\');
  from.append_or_abort(kCacheRecordName);
  to.assign_or_abort(plan.folder);
  to.append_or_abort(L'\\');
  to.append_or_abort(kCacheRecordName);
  uint32_t error = move_file_replacing(from.text, to.text);
  if (error != 0) fail_with_system_error(kMessageWriteFailed, error);
  from.cut_at_last(L'\\');
  remove_tree(from.text);
  release_repair_lock();
}

namespace {

// A small file of the launcher's own, new or replacing, `head` then `body`, flushed to the
// disk before it is closed. "Error, couldn't unpack file to target path." when it cannot
// be written.
void write_flushed(const wchar_t* path, const void* head, size_t head_length, const void* body, size_t body_length) {
  uint32_t error = write_small_file(path, head, head_length, body, body_length);
  if (error == kErrorOpenFailed) fail_open_for_writing(path);
  if (error != 0) fail_with_system_error(kMessageWriteFailed, error);
}

}  // namespace

void write_cache_marker(const wchar_t* fill_directory) {
  static wide_buffer<kPathCapacity> path;
  path.assign_or_abort(fill_directory);
  path.append_or_abort(L'\\');
  path.append_or_abort(kCacheMarkerName);
  unsigned char marker[10 + 2 * kCacheAppIdCapacity];
  size_t length = identity_head(marker, kCacheMarkerMagic, plan.app_id);
  write_flushed(path.text, marker, length, nullptr, 0);
}

void write_cache_record(const wchar_t* fill_directory) {
  static wide_buffer<kPathCapacity> path;
  path.assign_or_abort(fill_directory);
  path.append_or_abort(L'\\');
  path.append_or_abort(kCacheRecordName);
  unsigned char head[kRecordHeadCapacity];
  // A repair's files were written in this session, but a file it could not read back is
  // known only to the session the record named.
  bool unvouched = plan.action == cache_plan::repair && plan.unvouched;
  size_t length = record_head(head, unvouched ? plan.session.boot : written_session(), plan.record_entries);
  if (length + plan.record_length > kCacheRecordLimit) fail_with_message(kMessageBadPayload);
  write_flushed(path.text, head, length, plan.record, plan.record_length);
}

void sweep_cache_root(const wchar_t* root, const wchar_t* identity, const wchar_t* app_id) {
  // Buffers of its own (the main thread's other paths are not touched), and nothing that
  // can end the process: a path that does not fit is passed over.
  static wchar_t path[kPathCapacity];
  static wchar_t file[kPathCapacity];
  static wchar_t tomb[kPathCapacity];
  static directory_entry entry;
  if (!join(path, kPathCapacity, root, L"*")) return;
  native_handle search = find_first_entry(path, &entry);
  if (search == nullptr) return;
  do {
    if (!entry.is_directory || entry.is_link || wide_equal(entry.name, identity)) continue;
    uint32_t pid = 0;
    bool partial = is_cache_partial_name(entry.name, &pid);
    if (!partial && !is_cache_identity_name(entry.name)) continue;
    if (partial && pid == current_process_id()) continue;
    if (!join(path, kPathCapacity, root, entry.name)) continue;
    // Provably this application's: a sibling's marker, another build's record.
    if (!join(file, kPathCapacity, path, partial ? kCacheMarkerName : kCacheRecordName) ||
        !file_names_app(file, partial ? kCacheMarkerMagic : kCacheRecordMagic, app_id)) {
      continue;
    }
    // Renamed aside through a handle before anything is deleted; the hold fails while
    // anyone else holds the folder (a running instance, a first start still writing),
    // and a run that takes the folder up afterwards finds it gone, not half deleted.
    native_handle held = nullptr;
    if (hold_directory_checked(path, true, &held) != 0) continue;
    bool ours = is_users_folder(held, path) &&
                aside_name(tomb, kPathCapacity, path, wide_length(path) - wide_length(entry.name) + kIdentityLength);
    bool renamed = ours && rename_held_directory(held, tomb) == 0;
    close_handle(held);
    if (renamed && !tree_has_link(tomb)) remove_tree(tomb);
  } while (find_next_entry(search, &entry));
  close_search(search);
}
