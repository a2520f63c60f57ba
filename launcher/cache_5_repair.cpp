// The repair and its lock: one start at a time writes what is missing or resized under
// private names, or the whole walk when the record is gone, and moves it into place once
// the block is verified.
#include <cstdlib>
#include <cstring>

#include "launcher/cache_internal.h"
#include "platform/wide_buffer.h"
#include "run/fail.h"
#include "run/messages.h"
#include "run/run_state.h"
#include "run/supervision.h"

namespace {

constexpr uint32_t kLockRetryMs = 20;

}  // namespace

namespace cache_internal {

void release_repair_lock() {
  if (unpack_repair_lock != nullptr) close_handle(unpack_repair_lock);
  unpack_repair_lock = nullptr;
}

void take_repair_lock(const wchar_t* folder) {
  static wide_buffer<kPathCapacity> path;
  path_below(path, folder, kCacheLockName);
  for (;;) {
    uint32_t error = 0;
    unpack_repair_lock = open_lock_file(path.text, &error);
    if (unpack_repair_lock != nullptr) return;
    if (error != kErrorSharingViolation) fail_with_path_and_system_error(kFormatRepairLockFailed, path.text, error);
    unpack_stop_point(nullptr);
    sleep_ms(kLockRetryMs);
  }
}

bool make_repair_folder(const wchar_t* folder) {
  static wide_buffer<kPathCapacity> path;
  path_below(path, folder, kCacheRepairName);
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

}  // namespace cache_internal

using namespace cache_internal;

namespace {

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

}  // namespace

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
  path_below(to, plan.folder, kCacheRecordName);
  uint32_t error = move_file_replacing(from.text, to.text);
  if (error != 0) fail_with_system_error(kMessageWriteFailed, error);
  from.cut_at_last(L'\\');
  remove_tree(from.text);
  release_repair_lock();
}
