// The read-back after a restart: a folder whose record names another session of the
// system is read file by file against the record's hashes, and its record written again
// once every file is vouched for.
#include <cstdlib>

#include "launcher/cache_internal.h"
#include "payload/content_hash.h"
#include "platform/wide_buffer.h"
#include "run/fail.h"
#include "run/messages.h"
#include "run/run_state.h"
#include "run/supervision.h"

namespace cache_internal {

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
    path_below(path, folder, name);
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
  path_below(from, folder, kCacheRepairName);
  from.append_or_abort(L'\\');
  from.append_or_abort(kCacheRecordName);
  path_below(to, folder, kCacheRecordName);
  if (write_small_file(from.text, head, head_length, plan.record_data + head_length,
                       plan.record_data_length - head_length) == 0) {
    move_file_replacing(from.text, to.text);
  }
  from.cut_at_last(L'\\');
  remove_tree(from.text);
}

}  // namespace cache_internal
