// A fill's record and marker: the entries noted as the walk passes them, the record's
// head, and the small flushed files the launcher writes into a cache folder.
#include <cstdlib>
#include <cstring>

#include "launcher/cache_internal.h"
#include "platform/wide_buffer.h"
#include "run/fail.h"
#include "run/messages.h"
#include "run/run_state.h"

using namespace cache_internal;

namespace {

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

}  // namespace

namespace cache_internal {

size_t record_head(unsigned char (&head)[kRecordHeadCapacity], int64_t session, uint32_t entries) {
  size_t length = identity_head(head, kCacheRecordMagic, plan.app_id);
  put_le(head + length, static_cast<uint64_t>(session), 8);
  put_le(head + length + 8, static_cast<uint64_t>(system_time_100ns()), 8);
  put_le(head + length + 16, entries, 4);
  return length + 20;
}

int64_t written_session() { return cache_flushes_files() ? 0 : current_session(); }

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

}  // namespace cache_internal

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

void write_cache_marker(const wchar_t* fill_directory) {
  static wide_buffer<kPathCapacity> path;
  path_below(path, fill_directory, kCacheMarkerName);
  unsigned char marker[10 + 2 * kCacheAppIdCapacity];
  size_t length = identity_head(marker, kCacheMarkerMagic, plan.app_id);
  write_flushed(path.text, marker, length, nullptr, 0);
}

void write_cache_record(const wchar_t* fill_directory) {
  static wide_buffer<kPathCapacity> path;
  path_below(path, fill_directory, kCacheRecordName);
  unsigned char head[kRecordHeadCapacity];
  // A repair's files were written in this session, but a file it could not read back is
  // known only to the session the record named.
  bool unvouched = plan.action == cache_plan::repair && plan.unvouched;
  size_t length = record_head(head, unvouched ? plan.session.boot : written_session(), plan.record_entries);
  if (length + plan.record_length > kCacheRecordLimit) fail_with_message(kMessageBadPayload);
  write_flushed(path.text, head, length, plan.record, plan.record_length);
}
