#include "roles/sweep.h"

#include <cstdlib>

#include "run/run_state.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"

namespace {

constexpr wchar_t kPrefix[] = L"onefile_";
constexpr size_t kTimeDigits = 6;
constexpr size_t kRandomCharacters = 11;
constexpr size_t kMaxPidDigits = 10;

bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool is_base64url(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || is_digit(c) || c == L'-' || c == L'_';
}

// `out` = the parts joined; false (and `out` unusable) when they do not fit.
bool joined(wide_buffer<kPathCapacity>& out, const wchar_t* a, const wchar_t* b, const wchar_t* c = L"") {
  wide_span span = out.span();
  span.clear();
  bool fits = span.try_append(a) && span.try_append(b) && span.try_append(c);
  out.length = span.length;
  return fits;
}

// Whether `directory` holds a marker for `path_template`; its process id to `pid`. A link or
// a folder of the marker's name is no marker.
bool marked_for(const wchar_t* directory, const wchar_t* path_template, uint32_t* pid) {
  static wide_buffer<kPathCapacity> marker;
  if (!joined(marker, directory, L"\\", kRunMarkerName)) return false;
  if (kind_of_path(marker.text, nullptr) != path_kind::file) return false;
  uint64_t length = 0;
  unsigned char* data = read_whole_file(marker.text, kRunMarkerLimit, &length);
  bool marked = data != nullptr && parse_run_marker(data, length, path_template, pid);
  std::free(data);
  return marked;
}

}  // namespace

size_t format_run_marker(unsigned char* out, uint32_t pid, const wchar_t* path_template) {
  size_t units = wide_length(path_template);
  if (units > 0xFFFF) return 0;
  for (size_t i = 0; i < 8; ++i) out[i] = kRunMarkerMagic[i];
  for (size_t i = 0; i < 4; ++i) out[8 + i] = static_cast<unsigned char>(pid >> (8 * i));
  out[12] = static_cast<unsigned char>(units);
  out[13] = static_cast<unsigned char>(units >> 8);
  for (size_t u = 0; u < units; ++u) {
    out[14 + 2 * u] = static_cast<unsigned char>(path_template[u]);
    out[15 + 2 * u] = static_cast<unsigned char>(static_cast<uint16_t>(path_template[u]) >> 8);
  }
  return 14 + 2 * units;
}

bool parse_run_marker(const unsigned char* data, uint64_t length, const wchar_t* path_template, uint32_t* pid) {
  if (length < 14) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (data[i] != kRunMarkerMagic[i]) return false;
  }
  size_t units = static_cast<size_t>(data[12] | data[13] << 8);
  if (length != 14 + 2 * static_cast<uint64_t>(units) || units != wide_length(path_template)) return false;
  for (size_t u = 0; u < units; ++u) {
    if (static_cast<uint16_t>(data[14 + 2 * u] | data[15 + 2 * u] << 8) != static_cast<uint16_t>(path_template[u])) {
      return false;
    }
  }
  *pid = static_cast<uint32_t>(data[8]) | static_cast<uint32_t>(data[9]) << 8 | static_cast<uint32_t>(data[10]) << 16 |
         static_cast<uint32_t>(data[11]) << 24;
  return true;
}

bool parse_run_directory_name(const wchar_t* name, uint32_t* pid) {
  size_t i = 0;
  for (; kPrefix[i] != L'\0'; ++i) {
    if (name[i] != kPrefix[i]) return false;
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (; is_digit(name[i]); ++i, ++digits) {
    if (digits == kMaxPidDigits) return false;
    value = value * 10 + static_cast<uint64_t>(name[i] - L'0');
  }
  if (digits == 0 || value > 0xFFFFFFFFull || name[i++] != L'_') return false;
  for (size_t n = 0; n < kTimeDigits; ++n, ++i) {
    if (!is_digit(name[i])) return false;
  }
  if (name[i++] != L'_') return false;
  for (size_t n = 0; n < kRandomCharacters; ++n, ++i) {
    if (!is_base64url(name[i])) return false;
  }
  if (name[i] != L'\0') return false;
  *pid = static_cast<uint32_t>(value);
  return true;
}

void sweep_dead_runs(const wchar_t* own_unpack_directory, const wchar_t* marked_template) {
  // The application already runs (the child is in the job that ends with this process):
  // nothing here may end the process. A path that does not fit is passed over.
  static wide_buffer<kPathCapacity> folder;
  static wide_buffer<kPathCapacity> path;
  if (!joined(folder, own_unpack_directory, L"")) return;
  if (!folder.cut_at_last(L'\\') || folder.empty()) return;
  if (!joined(path, folder.text, marked_template != nullptr ? L"\\*" : L"\\onefile_*")) return;

  static directory_entry entry;
  native_handle search = find_first_entry(path.text, &entry);
  if (search == nullptr) return;
  do {
    uint32_t pid = 0;
    if (!entry.is_directory || entry.is_link) continue;
    if (!joined(path, folder.text, L"\\", entry.name)) continue;
    if (wide_equal(path.text, own_unpack_directory)) continue;
    if (!parse_run_directory_name(entry.name, &pid) &&
        (marked_template == nullptr || !marked_for(path.text, marked_template, &pid))) {
      continue;
    }
    // A process with the run's id counts only if it is older than the directory: ids are
    // recycled, and one started later is not the run that made it.
    if (directory_in_use(path.text) || process_running_since(pid, entry.created_100ns) ||
        !owned_by_current_user(path.text)) {
      continue;
    }
    // Left whole for a later sweep while any of it is in use; the marker goes last, so
    // that a removal cut short (a launch ends when its application does) is known later.
    remove_tree_if_unused(path.text, marked_template != nullptr ? kRunMarkerName : nullptr);
  } while (find_next_entry(search, &entry));
  close_search(search);
}
