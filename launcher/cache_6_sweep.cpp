// The sweep of the cache root: what provably belongs to this application and nobody
// holds (dead first starts' siblings, other builds' folders) is set aside and removed;
// and the strict forms of the names it looks for.
#include <cstdlib>

#include "launcher/cache_internal.h"
#include "platform/wide_buffer.h"
#include "run/run_state.h"

namespace {

constexpr wchar_t kPartialMarker[] = L".partial_";
constexpr size_t kIdentityLength = 32;

}  // namespace

namespace cache_internal {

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

}  // namespace cache_internal

using namespace cache_internal;

namespace {

// path = a + '\' + b, or false when it does not fit (nothing here may abort).
bool join(wchar_t* path, size_t capacity, const wchar_t* a, const wchar_t* b) {
  wide_span span{path, capacity, 0};
  span.clear();
  return span.try_append(a) && span.try_append(L'\\') && span.try_append(b);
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
    // Provably this application's: a sibling's marker, another build's record; under a
    // sibling's name, either (a folder set aside by a sweep that was cut short: a launch
    // ends when its application does, whatever its sweep still had to do).
    const wchar_t* proof = nullptr;
    if (partial && join(file, kPathCapacity, path, kCacheMarkerName) &&
        file_names_app(file, kCacheMarkerMagic, app_id)) {
      proof = kCacheMarkerName;
    } else if (join(file, kPathCapacity, path, kCacheRecordName) && file_names_app(file, kCacheRecordMagic, app_id)) {
      proof = kCacheRecordName;
    }
    if (proof == nullptr) {
      // A first start that ended between making its sibling and marking it left the
      // sibling empty: an empty folder holds nothing to lose. A live one holds its
      // sibling (which then cannot be removed) from the moment after it is made.
      if (partial && !process_running_since(pid, entry.created_100ns)) remove_empty_directory(path);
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
    // The proof goes last, so that a removal cut short is taken up by a later sweep.
    if (renamed && !tree_has_link(tomb)) remove_tree(tomb, proof);
  } while (find_next_entry(search, &entry));
  close_search(search);
}
