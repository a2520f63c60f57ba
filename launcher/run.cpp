#include "launcher/run.h"

#include "hosting/host.h"
#include "launcher/cache.h"
#include "payload/content_hash.h"
#include "launcher/directories.h"
#include "launcher/first_start.h"
#include "launcher/run_mode.h"
#include "runner/run_settings.h"
#include "run/fail.h"
#include "run/messages.h"
#include "run/run_state.h"
#include "payload/embedded.h"
#include "payload/format.h"
#include "payload/reader.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"
#include "roles/child.h"
#include "roles/cleanup.h"
#include "roles/role.h"
#include "roles/sweep.h"
#include "templates/expand.h"


namespace {

constexpr wchar_t kUnpackTemplate[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
constexpr size_t kWriteChunkSize = 32768;

wchar_t entry_name[kEntryNameCapacity];
wide_buffer<kPathCapacity> target_path;
wide_buffer<kPathCapacity> main_module_path;  // the child's: the first entry's path
unsigned char write_chunk[kWriteChunkSize];

// The build's unpack template (the default when it names none) and, for a cached one,
// the identity of its block.
const wchar_t* configured_unpack_template() {
  const wchar_t* chosen = embedded_text(build_text::unpack_template);
  return chosen[0] != L'\0' ? chosen : kUnpackTemplate;
}
const wchar_t* configured_cache_identity() { return embedded_text(build_text::cache_identity); }
const wchar_t* configured_app_id() { return embedded_text(build_text::app_id); }

const wchar_t* unpack_template = kUnpackTemplate;
bool cached = false;
const wchar_t* cache_identity = L"";
const wchar_t* app_id = L"";
// A first start that lost the race to another, whose folder then went again before this
// run could hold it, starts over; after this many tries it says so.
constexpr int kFillAttempts = 3;
wide_buffer<kPathCapacity> cache_root;
bool cache_user_level = false;  // cache_root is a user's level below a shared root

// The unpack directory: the expanded template, or in cache mode this build's folder
// under the expanded template (the cache root).
// The folder an administrator named through the build's root variable, when it is set:
// it must be the absolute path of a folder (no link), else the run ends before anything
// is written. Both processes read the same value (the child inherits it).
void apply_unpack_root_variable(bool check) {
  const wchar_t* variable = embedded_text(build_text::unpack_root_variable);
  if (variable[0] == L'\0') return;
  static wchar_t value[kPathCapacity];
  uint32_t length = read_environment(variable, value, kPathCapacity);
  if (length == 0) return;  // unset or empty: the template's own start
  if (check) {
    if (length >= kPathCapacity) {
      value[0] = L'\0';
      fail_unpack_root_refused(variable, value);
    }
    static wchar_t full[kPathCapacity];
    uint32_t full_length = full_path_name(value, full, kPathCapacity);
    bool absolute = ((value[0] >= L'A' && value[0] <= L'Z') || (value[0] >= L'a' && value[0] <= L'z')) &&
                    value[1] == L':' && value[2] == L'\\';
    bool share = value[0] == L'\\' && value[1] == L'\\' && value[2] != L'?' && value[2] != L'.';
    // Already in its full form: no relative part, no '.' or '..' levels, no '/'.
    bool full_form = full_length > 0 && full_length < kPathCapacity && wide_equal(full, value);
    if (!(absolute || share) || !full_form || kind_of_path(value, nullptr) != path_kind::directory) {
      fail_unpack_root_refused(variable, value);
    }
  }
  replace_template_start(value);
}

void compute_unpack_directory(bool parent) {
  apply_unpack_root_variable(parent);
  unpack_template = configured_unpack_template();
  cached = template_is_cached(unpack_template);
  bool expanded = expand_path_template(unpack_directory.text, unpack_template, kPathCapacity);
  // Made absolute whatever the expansion said; a failure is reported only afterwards.
  static wchar_t full[kPathCapacity];
  uint32_t length = full_path_name(unpack_directory.text, full, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) abort_process();
  unpack_directory.assign_or_abort(full);
  if (!expanded) fail_template(unpack_template);
  if (cached) {
    cache_identity = configured_cache_identity();
    app_id = configured_app_id();
    if (cache_identity[0] == L'\0' || app_id[0] == L'\0' || wide_length(app_id) > kCacheAppIdCapacity) {
      fail_template(unpack_template);
    }
    cache_root.assign_or_abort(unpack_directory.text);
    // Under a root that every user's starts share, each user's folders live in a level
    // of that user's own, named by the user's SID and made private as a root of the
    // user's own is: another user's level is never this user's to use.
    cache_user_level = !template_root_is_per_user(unpack_template);
    if (cache_user_level) {
      static wchar_t user[kSidTextCapacity];
      uint32_t error = current_user_sid_text(user);
      if (error != 0) fail_with_system_error(kMessageRootFailed, error);
      cache_root.append_or_abort(L'\\');
      cache_root.append_or_abort(user);
    }
    unpack_directory.assign_or_abort(cache_root.text);
    unpack_directory.append_or_abort(L'\\');
    unpack_directory.append_or_abort(cache_identity);
  }
}

// The launcher's words for what the walk found: its fixed messages, exit code 2.
[[noreturn]] void fail_payload() {
  switch (payload_walk().report().fault) {
    case walk_fault::no_header:
      fail_with_message(kMessageNoHeader);
    case walk_fault::no_memory:
      fail_with_message(kMessageNoMemory);
    case walk_fault::no_entries:
    case walk_fault::not_main_module:
      fail_with_message(kMessageEmptyPayload);
    default:
      fail_with_message(kMessageBadPayload);
  }
}

// The first entry's name, read ahead to tell how the run starts, is the walk's next name
// once more.
bool name_pending = false;

void open_payload_or_fail() {
  name_pending = false;
  if (!open_payload()) fail_payload();
}

// The next entry's name into entry_name. False at the end of a sound stream: the frame
// has ended there too, its checksum matched. The walk has judged the name before
// anything of the entry is written and before any child starts.
bool read_entry_name() {
  if (name_pending) {
    name_pending = false;
    return true;
  }
  payload_walker& walk = payload_walk();
  if (!walk.next()) {
    if (!walk.finished()) fail_payload();
    return false;
  }
  for (size_t i = 0; i < walk.name_length(); ++i) entry_name[i] = static_cast<wchar_t>(walk.name()[i]);
  entry_name[walk.name_length()] = L'\0';
  return true;
}

void read_entry_data(void* dst, uint32_t size) {
  if (!payload_walk().read(dst, size)) fail_payload();
}

// How far the walk has come, for a slow first start's progress window: the compressed
// bytes taken in follow the time a start takes closely enough, a repair's skipped entries
// included, and are known from the start.
void note_progress() { first_start_progress(payload_walk().consumed(), payload_walk().frame().frame_size); }

// The hash of the entry being walked, for the cache's record (cache mode only).
content_hash entry_hash;

void write_entry(uint64_t size, bool flush) {
  unpack_stop_point(nullptr);
  ensure_parent_directories(target_path.text);  // a missing directory shows in the open
  native_handle file = create_file_for_writing(target_path.text);
  if (file == nullptr) fail_open_for_writing(target_path.text);
  unpack_open_file = file;  // closed by an error exit before it removes the directory
  while (size > 0) {
    unpack_stop_point(file);
    uint32_t n = size < kWriteChunkSize ? static_cast<uint32_t>(size) : static_cast<uint32_t>(kWriteChunkSize);
    read_entry_data(write_chunk, n);
    if (cached) entry_hash.add(write_chunk, n);
    if (!write_file(file, write_chunk, n)) fail_with_system_error(kMessageWriteFailed, last_error());
    size -= n;
    note_progress();
  }
  unpack_open_file = nullptr;
  close_handle(file);
  if (flush) flush_in_background(target_path.text);
}

void skip_entry(uint64_t size) {
  while (size > 0) {
    unpack_stop_point(nullptr);
    uint32_t n = size < kWriteChunkSize ? static_cast<uint32_t>(size) : static_cast<uint32_t>(kWriteChunkSize);
    read_entry_data(write_chunk, n);
    if (cached) entry_hash.add(write_chunk, n);
    size -= n;
    note_progress();
  }
}

// The parent's walk over every entry after the header, into `directory`. Per run every
// entry is written; in cache mode the cache says which (all of them for a fill; the
// missing, resized or damaged ones for a repair) and notes each with its hash for the
// record. Flushed only when the cache asks for it (the system's session cannot be told):
// then on threads of their own while the walk goes on, all of them over when this returns.
// A block of independent frames is decoded on a thread per core (up to four), ahead of
// this one; the files are still written here, in stream order, so that a console event or
// an error exit finds them as it would without those threads.
void write_entries(const wchar_t* directory, bool flush) {
  decode_payload_ahead();
  size_t index = 0;
  while (read_entry_name()) {
    target_path.assign_or_abort(directory);
    target_path.append_or_abort(L'\\');
    target_path.append_or_abort(entry_name);
    uint64_t size = payload_walk().size();
    entry_hash = content_hash{};
    if (!cached || cache_wants_entry(index, entry_name, size)) {
      if (cached) {  // a repair writes under a private name
        cache_entry_target(index, target_path.text, kPathCapacity);
        target_path.sync_length();
      }
      write_entry(size, flush);
    } else {
      skip_entry(size);
    }
    if (cached) cache_note_entry(entry_name, size, entry_hash.value());
    ++index;
  }
  if (flush) {
    uint32_t error = finish_background_flushes();
    if (error != 0) fail_with_system_error(kMessageWriteFailed, error);
  }
  if (cached) cache_check_walk_end(unpack_directory.text, index);
}

}  // namespace

// The parent makes the unpack directory itself, new and private: an existing directory,
// file, junction or link of that name (planted by someone else) is refused before
// anything is written, and the deletion at the end only ever removes what this run made.
//
// The temporary directory nearly always exists; only when it does not does the climb of
// ensure_parent_directories run (which looks up the home directory through the shell).
// The root then heads the known-directory list, so the entries' climbs stop at it and
// the shell library is not loaded for that.
void create_unpack_root(const wchar_t* path) {
  static wide_buffer<kPathCapacity> parent;
  parent.assign_or_abort(path);
  parent.cut_at_last(L'\\');
  if (!is_directory(parent.text)) ensure_parent_directories(path);
  uint32_t error = create_private_directory(path);
  if (error != 0) fail_unpack_directory(path, error);
  remember_directory(path);
}

namespace {

// A per-run template of the build's own: its directories' names prove nothing, so each
// gets a marker before anything else, by which later launches' sweeps know it.
bool custom_per_run_template() { return !cached && embedded_text(build_text::unpack_template)[0] != L'\0'; }

void write_run_marker() {
  static unsigned char marker[kRunMarkerLimit];
  size_t length = format_run_marker(marker, current_process_id(), unpack_template);
  static wide_buffer<kPathCapacity> path;
  path.assign_or_abort(unpack_directory.text);
  path.append_or_abort(L'\\');
  path.append_or_abort(kRunMarkerName);
  native_handle file = create_file_for_writing(path.text);
  if (file == nullptr) fail_open_for_writing(path.text);
  unpack_open_file = file;
  if (length == 0 || !write_file(file, marker, static_cast<uint32_t>(length))) {
    fail_with_system_error(kMessageWriteFailed, last_error());
  }
  unpack_open_file = nullptr;
  close_handle(file);
}

// Per run: the directory is made new, written, deleted at the end.
void unpack_per_run() {
  first_start_begins();
  // The directory and the flags that make it ours come into being as one step for the
  // console control handler; "writing" is up before the handler can see "started", so
  // that it waits for the main thread to stop before it deletes anything.
  if (!begin_supervised_change()) park_main_thread();
  create_unpack_root(unpack_directory.text);
  unpack_writing.store(true);
  unpack_root_owned.store(true);
  unpack_started.store(true);
  // Unheld, the directory would look dead to other launchers' sweeps once this process's
  // id is recycled: a run that cannot hold it does not go on (its error exit removes it).
  native_handle sign = hold_directory(unpack_directory.text, true);
  if (sign == nullptr) fail_with_system_error(kMessageRootFailed, last_error());
  unpack_sign.store(sign);
  end_supervised_change();
  if (custom_per_run_template()) write_run_marker();
  write_entries(unpack_directory.text, false);
  unpack_writing.store(false);
}

// Cache mode, this build's folder in place but incomplete: what is missing or resized is
// written under private names and moved into place once the whole block is verified. A
// console event stops the writing and deletes nothing.
void repair_cache() {
  first_start_begins();
  if (!begin_supervised_change()) park_main_thread();
  unpack_writing.store(true);
  end_supervised_change();
  write_entries(unpack_directory.text, cache_flushes_files());
  finish_cache_repair();
  unpack_writing.store(false);
}

// Cache mode, first start: everything goes into a private sibling, held by this run and
// marked as its application's before anything else is written, which then takes the
// folder's name in one step through that handle. Until then it is this run's own, and a
// console event or an error exit removes it. True when this run's sibling took the name;
// false when another first start got there first (this run's sibling is gone again) and
// the winner's folder is to be looked at as any start looks at it.
bool fill_cache() {
  first_start_begins();
  static wide_buffer<kPathCapacity> folder;
  folder.assign_or_abort(unpack_directory.text);
  if (!begin_supervised_change()) park_main_thread();
  unpack_directory.append_or_abort(L".partial_");
  unpack_directory.append_or_abort(format_decimal(static_cast<long>(current_process_id())).text);
  unpack_directory.append_or_abort(L'_');
  unpack_directory.append_or_abort(format_decimal(system_time_100ns() % 1000000007).text);
  create_unpack_root(unpack_directory.text);
  native_handle held = nullptr;
  uint32_t error = hold_directory_checked(unpack_directory.text, true, &held);
  unpack_sign.store(held);
  unpack_writing.store(true);
  unpack_root_owned.store(true);
  unpack_started.store(true);
  end_supervised_change();
  if (error != 0) fail_with_system_error(kMessageRootFailed, error);
  write_cache_marker(unpack_directory.text);
  write_entries(unpack_directory.text, cache_flushes_files());
  write_cache_record(unpack_directory.text);

  if (!begin_supervised_change()) park_main_thread();
  // A scanner looking at a new file refuses the rename for a moment: tried again briefly.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (attempt > 0) sleep_ms(50);
    error = rename_held_directory(held, folder.text);
    if (error != kErrorAccessDenied && error != kErrorSharingViolation) break;
  }
  bool lost = error == kErrorAlreadyExists || error == kErrorFileExists;
  if (error != 0 && !lost) {
    end_supervised_change();
    fail_with_system_error(kMessageRootFailed, error);
  }
  // The handle the folder was renamed through has delete access, which no other start's
  // hold shares: kept, it would keep every other instance out. It goes, and the folder is
  // held again as any start holds it.
  close_handle(unpack_sign.exchange(nullptr));
  if (lost) remove_tree(unpack_directory.text);  // the winner's folder stands: this run's sibling goes
  unpack_directory.assign_or_abort(folder.text);
  unpack_writing.store(false);
  unpack_root_owned.store(false);
  unpack_started.store(false);
  end_supervised_change();
  return !lost;
}

// Run mode: the program's start is checked against the settings as the payload holds
// them (its second entry, after run mode's module) before anything is unpacked. The walk
// has read the first name; it is opened afresh afterwards.
void check_run_mode_start() {
  skip_entry(payload_walk().size());
  if (read_entry_name() && is_run_settings(entry_name)) {
    uint64_t size = payload_walk().size();
    if (size > kRunSettingsLimit) fail_with_text(kMessageBadSettings, L"");
    static unsigned char settings[kRunSettingsLimit];
    read_entry_data(settings, static_cast<uint32_t>(size));
    check_program_start(settings, size, unpack_directory.text);
  }
  close_payload();
  open_payload_or_fail();
}

void unpack_cached(bool run_mode) {
  bool walked = true;  // the payload is read into: opened afresh before another walk
  bool start_checked = false;
  for (int fills = 0;;) {
    cache_plan plan = open_cache(cache_root.text, cache_user_level, unpack_directory.text, app_id);
    if (plan != cache_plan::use && walked) {
      close_payload();
      open_payload_or_fail();
    }
    if (plan != cache_plan::use && run_mode && !start_checked) {
      if (!read_entry_name()) fail_payload();
      check_run_mode_start();
      start_checked = true;
    }
    switch (plan) {
      case cache_plan::use:
        return;
      case cache_plan::repair:
        repair_cache();
        return;
      case cache_plan::fill:
        // Each lost race means the folder stood a moment ago; one that keeps vanishing
        // before this run can hold it is a failure to say, not to loop on.
        if (fills++ == kFillAttempts) fail_with_system_error(kMessageRootFailed, kErrorAlreadyExists);
        walked = true;
        // The folder this run has just filled needs no second look, only a hold.
        if (fill_cache() && hold_filled_cache(unpack_directory.text)) return;
        break;
    }
  }
}

void sweep_leftovers() {
  if (cached) {
    sweep_cache_root(cache_root.text, cache_identity, app_id);
  } else {
    sweep_dead_runs(unpack_directory.text, custom_per_run_template() ? unpack_template : nullptr);
  }
}

// Instance role: holds the run's folder as the run's own processes hold it, for the rest
// of this process (the handle is inheritable: what this instance starts holds it too),
// and only then makes sure the run is still live. Held, the folder can be neither renamed
// nor deleted, and the run's end leaves it to a later launch's sweep while this process
// (or anything holding it) lives; a run that ended before the hold may have deleted it.
// False, holding nothing, when the instance must unpack on its own after all.
constexpr int kJoinAttempts = 50;
constexpr uint32_t kJoinRetryMs = 20;
bool join_run_folder() {
  native_handle held = nullptr;
  uint32_t error = 0;
  // Another launcher's look at the folder (directory_in_use) shares nothing for an instant.
  for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
    if (attempt > 0) sleep_ms(kJoinRetryMs);
    error = hold_directory_checked(unpack_directory.text, false, &held);
    if (error != kErrorSharingViolation) break;
  }
  if (error != 0) return false;
  if (held_is_link_or_file(held) || !marked_run_still_live()) {
    close_handle(held);
    return false;
  }
  return true;
}

}  // namespace

int run_launcher(int argc, wchar_t** argv) {
  clear_dll_directory();
  role this_role = select_role();
  if (this_role == role::instance) {
    compute_unpack_directory(false);
    if (!join_run_folder()) {
      take_parent_role();
      this_role = role::parent;
    }
  }
  if (this_role != role::instance) compute_unpack_directory(this_role == role::parent);
  set_payload_block(embedded_block_data(), embedded_block_size());
  if (this_role == role::parent) {
    register_console_control();
    if (own_image_is_windowed()) watch_session_end_messages();
  }
  open_payload_or_fail();
  if (this_role != role::parent) {
    unpack_started.store(true);
    if (!read_entry_name()) fail_with_message(kMessageEmptyPayload);
    main_module_path.assign_or_abort(unpack_directory.text);
    main_module_path.append_or_abort(L'\\');
    main_module_path.append_or_abort(entry_name);
    // The application sees what the child of a launch of its own would: argv[0] the
    // module file name, the name it was started by in the environment.
    if (this_role == role::instance && argc > 0) {
      export_launch_variables(argv[0]);
      argv[0] = const_cast<wchar_t*>(get_own_image_path(false));
    }
    return host_main_module(argc, argv, unpack_directory.text, main_module_path.text);
  }

  // Run mode's program is started by this process itself; any other main module is
  // hosted by the child. Either start is checked before anything is unpacked: the child's
  // command line here, the program's from the settings in the payload.
  if (!read_entry_name()) fail_payload();
  bool run_mode = is_run_mode(entry_name);
  if (!run_mode) prepare_child_image();
  if (cached) {
    unpack_cached(run_mode);
  } else {
    if (run_mode) {
      check_run_mode_start();
    } else {
      name_pending = true;
    }
    unpack_per_run();
  }
  first_start_ends();
  native_handle child = nullptr;
  if (run_mode) {
    close_payload();
    child = launch_program(unpack_directory.text, argv[0]);
  } else {
    child = launch_child(argv[0]);
  }
  // The leftovers of dead runs are removed on a thread of their own while the application
  // runs: neither its start nor the launch's end waits for them. A launch that ends first
  // leaves the rest to the next one; each removal is all or nothing, so nothing is left
  // half-deleted.
  if (!run_in_background(sweep_leftovers)) sweep_leftovers();
  return wait_for_child(child);
}
