/*
 * Decides which role this launch plays, along with the path helpers that decision uses.
 * select_role gathers evidence from the parent marker, the kernel's records of creators, the
 * marked process's executable and the build variable, then hands it to decide_role; a parent
 * result rewrites the environment through take_parent_role. The marked pid and its origin stay in
 * file-level state for marked_run_still_live. Own image paths are computed once and cached, and
 * both sides of an image comparison are resolved and shortened alike.
 */
#include "roles/role.h"

#include <cstdlib>

#include "payload/embedded.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"

namespace {

constexpr size_t kImagePathCapacity = 4097;
constexpr size_t kOtherImageCapacity = 2048;

wide_buffer<kImagePathCapacity> plain_image_path;
wide_buffer<kImagePathCapacity> resolved_image_path;

}  // namespace

void resolve_final_path(wchar_t* path, size_t capacity) {
  static wchar_t final_path[kImagePathCapacity];
  // The result is built aside so that a failed call leaves the path as it was.
  size_t limit = capacity < kImagePathCapacity ? capacity : kImagePathCapacity;
  uint32_t length = final_path_name(path, final_path, static_cast<uint32_t>(limit));
  // A length at or past either bound ends the process rather than cutting the path; zero means the
  // file could not be resolved, and path stays as given.
  if (length >= capacity || length >= limit) abort_process();
  if (length == 0) return;
  // i <= length copies the terminating NUL too.
  for (uint32_t i = 0; i <= length; ++i) path[i] = final_path[i];

  drop_verbatim_prefix(path);
}

void shorten_directory_part(wchar_t* path, size_t capacity) {
  size_t length = wide_length(path);
  size_t cut = length;
  // Scans back for the last backslash; with none, cut stays at length and the whole path is
  // shortened.
  for (size_t i = length; i > 0; --i) {
    if (path[i - 1] == L'\\') {
      cut = i - 1;
      break;
    }
  }
  static wchar_t last_component[kImagePathCapacity];
  bool has_component = cut < length;
  if (has_component) {
    size_t n = 0;
    // Copies from just past the backslash through the NUL, then ends path at the backslash so only
    // the directory is shortened.
    for (size_t i = cut + 1; i <= length; ++i) last_component[n++] = path[i];
    path[cut] = L'\0';
  }

  // The first call, with no buffer, asks for the size; the heap buffer then gets one character
  // more than that.
  uint32_t needed = short_path_name(path, nullptr, 0);
  if (needed != 0) {
    auto* short_form = static_cast<wchar_t*>(std::malloc((static_cast<size_t>(needed) + 1) * sizeof(wchar_t)));
    if (short_form == nullptr) abort_process();
    uint32_t got = short_path_name(path, short_form, needed + 1);
    // A result larger than the first answer ends the process; zero leaves the directory in its
    // long form.
    if (got > needed) abort_process();
    if (got != 0) {
      wide_span out{path, capacity, 0};
      out.clear();
      out.append_or_abort(short_form);
    }
    std::free(short_form);
  }

  // Example: for C:\dir\app.exe, C:\dir is shortened, then \app.exe is appended back in its long
  // form.
  if (has_component) {
    wide_span out{path, capacity, wide_length(path)};
    out.append_or_abort(L'\\');
    out.append_or_abort(last_component);
  }
}

const wchar_t* get_own_image_path(bool resolved) {
  // An empty buffer means not yet computed; the module name is read once, and a zero or
  // full-capacity length ends the process.
  if (plain_image_path.empty()) {
    uint32_t length = own_module_file_name(plain_image_path.text, kImagePathCapacity);
    if (length == 0 || length >= kImagePathCapacity) abort_process();
    plain_image_path.sync_length();
  }
  if (!resolved) return plain_image_path.text;
  if (resolved_image_path.empty()) {
    resolved_image_path.assign_or_abort(plain_image_path.text);
    resolve_final_path(resolved_image_path.text, kImagePathCapacity);
    shorten_directory_part(resolved_image_path.text, kImagePathCapacity);
    resolved_image_path.sync_length();
  }
  return resolved_image_path.text;
}

bool parse_parent_marker(const wchar_t* text, long* pid) {
  if (text == nullptr || *text == L'\0') return false;
  long long value = 0;
  for (const wchar_t* c = text; *c != L'\0'; ++c) {
    if (*c < L'0' || *c > L'9') return false;
    // The range check follows each digit, so long inputs stop before overflowing: 2147483647
    // passes, 2147483648 fails. "0" parses, but select_role rejects it.
    value = value * 10 + (*c - L'0');
    if (value > 2147483647LL) return false;
  }
  *pid = static_cast<long>(value);
  return true;
}

namespace {

// Whether `pid` runs the same executable file as this instance. Both sides are resolved
// and shortened alike, so different spellings of one path (relative, 8.3, through a
// link) still compare equal.
image_check check_image_of(long pid) {
  native_handle process = open_process_for_query(static_cast<uint32_t>(pid));
  if (process == nullptr) return image_check::unreadable;
  static wchar_t other_image[kOtherImageCapacity];
  // A creator that has ended is no live run's launcher, whatever its image was.
  bool ended = wait_for_process(process, 0);
  // An ended or unreadable process leaves length 0, so the result stays unreadable, never
  // different.
  uint32_t length = ended ? 0 : process_image_name(process, other_image, kOtherImageCapacity);
  const wchar_t* own = get_own_image_path(true);
  image_check check = image_check::unreadable;
  if (length != 0) {
    resolve_final_path(other_image, kOtherImageCapacity);
    shorten_directory_part(other_image, kOtherImageCapacity);
    check = wide_equal(other_image, own) ? image_check::same : image_check::different;
  }
  close_handle(process);
  return check;
}

}  // namespace

role decide_role(const role_evidence& e) {
  // Trace: with a valid marker and the image the same, created_by_marked with another_build false
  // gives child. Without created_by_marked, instance needs both descends_from_marked and
  // same_build; anything else is parent.
  if (!e.marker_valid || e.check != image_check::same) return role::parent;
  if (e.created_by_marked) return e.another_build ? role::parent : role::child;
  return e.descends_from_marked && e.same_build ? role::instance : role::parent;
}

bool descends_from(uint32_t ancestor, const process_origin& own, origin_look look, process_origin* found) {
  process_origin current = own;
  for (int step = 0; step < kMaxCreatorChain; ++step) {
    process_origin creator{};
    if (current.creator == 0 || !look(current.creator, &creator)) return false;
    // Created after the process it is said to have created: the id was recycled.
    if (creator.created_100ns > current.created_100ns) return false;
    if (current.creator == ancestor) {
      *found = creator;
      return true;
    }
    current = creator;
  }
  return false;
}

namespace {

// Set by select_role. marked_origin is filled only when the descent walk reaches the marked
// process, and marked_run_still_live compares against it.
long marked_pid = 0;
process_origin marked_origin{};

bool same_build_as_run() {
  const wchar_t* own = embedded_text(build_text::build_identity);
  const wchar_t* run = get_env(kBuildVariable);
  // An empty embedded identity never counts as the same build.
  return own[0] != L'\0' && run != nullptr && wide_equal(own, run);
}

// The run exported a build identity (a --main run does) and this build is not it.
bool another_build_than_run() {
  const wchar_t* run = get_env(kBuildVariable);
  return run != nullptr && !same_build_as_run();
}

}  // namespace

void take_parent_role() {
  // A launcher started from inside another launched application must not reuse that
  // run's values: it gets its own unpack directory.
  unset_env("VELTRA_ONEFILE_START");
  unset_env("VELTRA_ONEFILE_TIME_US");
  unset_env("VELTRA_ONEFILE_RANDOM");
  unset_env(kBuildVariable);
  // The marker names this process, so the processes it starts find it as their marked parent.
  set_env("VELTRA_ONEFILE_PARENT", format_decimal(static_cast<long>(current_process_id())).text);
}

bool marked_run_still_live() {
  process_origin now{};
  return look_at_process_origin(static_cast<uint32_t>(marked_pid), &now) &&
         now.created_100ns == marked_origin.created_100ns;
}

role select_role() {
  role_evidence e;
  const wchar_t* marker = get_env("VELTRA_ONEFILE_PARENT");
  e.marker_valid = parse_parent_marker(marker, &marked_pid) && marked_pid != 0;
  uint32_t pid = static_cast<uint32_t>(marked_pid);
  if (e.marker_valid) {
    // Only a direct creator or a chain of creators earns the image check; an instance also needs
    // the same build, and a child must only not be another build.
    e.created_by_marked = creator_process_id() == pid;
    process_origin own{};
    e.descends_from_marked = !e.created_by_marked && look_at_process_origin(0, &own) &&
                             descends_from(pid, own, look_at_process_origin, &marked_origin);
    if (e.created_by_marked || e.descends_from_marked) e.check = check_image_of(pid);
    e.same_build = e.descends_from_marked && same_build_as_run();
    e.another_build = e.created_by_marked && another_build_than_run();
  }
  role chosen = decide_role(e);
  if (chosen == role::parent) take_parent_role();
  return chosen;
}
