#include "launcher/cache.h"

#include <cstdlib>
#include <cstring>

#include "launcher/directories.h"
#include "launcher/entry_names.h"
#include "launcher/fail.h"
#include "launcher/messages.h"
#include "launcher/run_state.h"
#include "payload/format.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"

namespace {

// The record: the magic, the entry count (u32), then per entry its size (u64), the
// length of its name in UTF-16 units (u16) and the name; all little-endian.
constexpr unsigned char kRecordMagic[8] = {'O', 'F', 'C', 'A', 'C', 'H', 'E', '1'};
constexpr uint64_t kRecordLimit = 64ull << 20;
constexpr wchar_t kPartialMarker[] = L".partial_";

const wchar_t* cache_folder = nullptr;

// A fill's record, built as the entries are written.
unsigned char* record = nullptr;
size_t record_length = 0;
size_t record_capacity = 0;
uint32_t record_entries = 0;

// A repair's view of the folder's record: the entries in order, and which to write.
struct recorded_entry {
  const unsigned char* name;  // UTF-16LE units, not terminated
  uint16_t units;
  uint64_t size;
  bool missing;
};
recorded_entry* recorded = nullptr;
uint32_t recorded_count = 0;

[[noreturn]] void refuse(const wchar_t* path) { fail_cache_refused(path); }

void append_record(const void* data, size_t n) {
  if (record_length + n > record_capacity) {
    size_t capacity = record_capacity == 0 ? 4096 : record_capacity;
    while (capacity < record_length + n) capacity *= 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(record, capacity));
    if (grown == nullptr) fail_with_message(kMessageNoMemory);
    record = grown;
    record_capacity = capacity;
  }
  std::memcpy(record + record_length, data, n);
  record_length += n;
}

void append_le(uint64_t value, int bytes) {
  unsigned char b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
  append_record(b, static_cast<size_t>(bytes));
}

uint64_t read_le(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// Parses the folder's record and looks at every entry it lists. False when the record is
// missing or not one this scheme wrote; then nothing is known about the folder.
bool read_record(const wchar_t* folder, bool* complete) {
  static wide_buffer<kPathCapacity> path;
  path.assign_or_abort(folder);
  path.append_or_abort(L'\\');
  path.append_or_abort(kCacheRecordName);
  uint64_t size = 0;
  if (kind_of_path(path.text, &size) != path_kind::file) return false;
  uint64_t length = 0;
  unsigned char* data = read_whole_file(path.text, kRecordLimit, &length);
  if (data == nullptr || length < 12 || std::memcmp(data, kRecordMagic, sizeof kRecordMagic) != 0) return false;
  uint32_t count = static_cast<uint32_t>(read_le(data + 8, 4));
  if (count == 0 || count > length / 10) return false;
  recorded = static_cast<recorded_entry*>(std::calloc(count, sizeof(recorded_entry)));
  if (recorded == nullptr) fail_with_message(kMessageNoMemory);
  recorded_count = count;
  *complete = true;
  size_t at = 12;
  static wchar_t name[kEntryNameCapacity];
  for (uint32_t i = 0; i < count; ++i) {
    if (length - at < 10) return false;
    recorded[i].size = read_le(data + at, 8);
    recorded[i].units = static_cast<uint16_t>(read_le(data + at + 8, 2));
    at += 10;
    size_t units = recorded[i].units;
    if (units == 0 || units >= kEntryNameCapacity || length - at < 2 * units) return false;
    recorded[i].name = data + at;
    for (size_t u = 0; u < units; ++u) name[u] = static_cast<wchar_t>(read_le(data + at + 2 * u, 2));
    name[units] = L'\0';
    at += 2 * units;
    if (!is_safe_entry_name(name)) return false;
    path.assign_or_abort(folder);
    path.append_or_abort(L'\\');
    path.append_or_abort(name);
    uint64_t found = 0;
    recorded[i].missing = kind_of_path(path.text, &found) != path_kind::file || found != recorded[i].size;
    if (recorded[i].missing) *complete = false;
  }
  return at == length;
}

}  // namespace

cache_plan open_cache(const wchar_t* root, const wchar_t* folder) {
  cache_folder = folder;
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

  // Held before it is looked at: from here on no other build's sweep can take it away.
  native_handle sign = nullptr;
  switch (kind_of_path(folder, nullptr)) {
    case path_kind::missing:
      return cache_plan::fill;
    case path_kind::directory:
      sign = hold_directory(folder, false);
      if (sign == nullptr || !owned_by_current_user(folder)) refuse(folder);
      unpack_sign.store(sign);
      break;
    default:
      refuse(folder);
  }
  bool complete = false;
  if (!read_record(folder, &complete)) refuse(folder);
  return complete ? cache_plan::use : cache_plan::repair;
}

bool cache_wants_entry(size_t index, const wchar_t* name, uint64_t size) {
  if (recorded == nullptr) {  // a fill: every entry, noted for the record
    if (compare_ignore_case(name, kCacheRecordName) == 0) fail_with_message(kMessageBadPayload);
    size_t units = wide_length(name);
    append_le(size, 8);
    append_le(units, 2);
    for (size_t u = 0; u < units; ++u) append_le(static_cast<uint16_t>(name[u]), 2);
    ++record_entries;
    return true;
  }
  if (index >= recorded_count) refuse(cache_folder);
  const recorded_entry& r = recorded[index];
  size_t units = wide_length(name);
  bool same = units == r.units && size == r.size;
  for (size_t u = 0; same && u < units; ++u) same = static_cast<uint16_t>(name[u]) == read_le(r.name + 2 * u, 2);
  if (!same) refuse(cache_folder);
  return r.missing;
}

void cache_check_walk_end(const wchar_t* folder, size_t entries) {
  if (recorded != nullptr && entries != recorded_count) refuse(folder);
}

void write_cache_record(const wchar_t* fill_directory) {
  static wide_buffer<kPathCapacity> path;
  path.assign_or_abort(fill_directory);
  path.append_or_abort(L'\\');
  path.append_or_abort(kCacheRecordName);
  unsigned char head[12];
  std::memcpy(head, kRecordMagic, sizeof kRecordMagic);
  for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<unsigned char>(record_entries >> (8 * i));
  native_handle file = create_file_for_writing(path.text);
  if (file == nullptr) fail_open_for_writing(path.text);
  unpack_open_file = file;
  if (!write_file(file, head, sizeof head) ||
      (record_length > 0 && !write_file(file, record, static_cast<uint32_t>(record_length))) || !flush_file(file)) {
    fail_with_system_error(kMessageWriteFailed, last_error());
  }
  unpack_open_file = nullptr;
  close_handle(file);
}

void sweep_cache_root(const wchar_t* root, const wchar_t* identity) {
  static wide_buffer<kPathCapacity> path;
  static wide_buffer<kPathCapacity> tomb;
  path.assign_or_abort(root);
  path.append_or_abort(L"\\*");
  static directory_entry entry;
  native_handle search = find_first_entry(path.text, &entry);
  if (search == nullptr) return;
  do {
    if (!entry.is_directory || entry.is_link || wide_equal(entry.name, identity)) continue;
    path.assign_or_abort(root);
    path.append_or_abort(L'\\');
    path.append_or_abort(entry.name);
    // A sibling: <identity>.partial_<pid>_<n>, alive while its writer holds it or runs.
    const wchar_t* partial = nullptr;
    for (const wchar_t* c = entry.name; *c != L'\0' && partial == nullptr; ++c) {
      size_t i = 0;
      while (kPartialMarker[i] != L'\0' && c[i] == kPartialMarker[i]) ++i;
      if (kPartialMarker[i] == L'\0') partial = c + i;
    }
    if (partial != nullptr) {
      uint64_t pid = 0;
      for (; *partial >= L'0' && *partial <= L'9' && pid <= 0xFFFFFFFFull; ++partial) pid = pid * 10 + (*partial - L'0');
      if (*partial != L'_' || pid > 0xFFFFFFFFull) continue;
      if (directory_in_use(path.text) || process_is_running(static_cast<uint32_t>(pid)) ||
          !owned_by_current_user(path.text)) {
        continue;
      }
      remove_tree(path.text);
      continue;
    }
    // Another build's folder: only one this scheme made (it has a record), and only when
    // nobody holds it. It is first renamed aside, which fails while anyone holds it, so
    // a run that takes it up in the meantime keeps it whole.
    tomb.assign_or_abort(path.text);
    tomb.append_or_abort(L'\\');
    tomb.append_or_abort(kCacheRecordName);
    if (kind_of_path(tomb.text, nullptr) != path_kind::file || directory_in_use(path.text) ||
        !owned_by_current_user(path.text)) {
      continue;
    }
    tomb.assign_or_abort(path.text);
    tomb.append_or_abort(kPartialMarker);
    tomb.append_or_abort(format_decimal(static_cast<long>(current_process_id())).text);
    tomb.append_or_abort(L"_0");
    if (rename_path(path.text, tomb.text) == 0) remove_tree(tomb.text);
  } while (find_next_entry(search, &entry));
  close_search(search);
}
