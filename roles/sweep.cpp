#include "roles/sweep.h"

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

}  // namespace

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

void sweep_dead_runs(const wchar_t* own_unpack_directory) {
  // The application already runs (the child is in the job that ends with this process):
  // nothing here may end the process. A path that does not fit is passed over.
  static wide_buffer<kPathCapacity> folder;
  static wide_buffer<kPathCapacity> path;
  if (!joined(folder, own_unpack_directory, L"")) return;
  if (!folder.cut_at_last(L'\\') || folder.empty()) return;
  if (!joined(path, folder.text, L"\\onefile_*")) return;

  static directory_entry entry;
  native_handle search = find_first_entry(path.text, &entry);
  if (search == nullptr) return;
  do {
    uint32_t pid = 0;
    if (!entry.is_directory || entry.is_link || !parse_run_directory_name(entry.name, &pid)) continue;
    if (!joined(path, folder.text, L"\\", entry.name)) continue;
    if (wide_equal(path.text, own_unpack_directory)) continue;
    // A process with the run's id counts only if it is older than the directory: ids are
    // recycled, and one started later is not the run that made it.
    if (directory_in_use(path.text) || process_running_since(pid, entry.created_100ns) ||
        !owned_by_current_user(path.text)) {
      continue;
    }
    remove_tree(path.text);
  } while (find_next_entry(search, &entry));
  close_search(search);
}
