// Finding this build's folder and deciding what this run does with it: the root made or
// refused, the folder held, its record read and checked (cache_2_check.cpp, and
// cache_3_readback.cpp in another session of the system), then use, repair or fill; a
// folder unusable as it is set aside.
#include <cstdlib>

#include "launcher/cache_internal.h"
#include "launcher/directories.h"
#include "launcher/first_start_message.h"
#include "platform/wide_buffer.h"
#include "run/fail.h"
#include "run/messages.h"
#include "run/run_state.h"

namespace {

// -1 until the system is asked (or a test sets it).
int64_t session_boot = -1;

}  // namespace

namespace cache_internal {

plan_state plan;

int64_t current_session() {
  if (session_boot < 0) session_boot = system_boot_time_100ns();
  return session_boot;
}

[[noreturn]] void refuse(const wchar_t* path) { fail_cache_refused(path); }

bool is_users_folder(native_handle held, const wchar_t* folder) {
  return !held_is_link_or_file(held) && kind_of_path(folder, nullptr) == path_kind::directory &&
         owned_by_current_user(folder);
}

}  // namespace cache_internal

using namespace cache_internal;

namespace {

// A hold refused by a sharing violation is someone's probe (a scanner, another
// launcher's look at its directories), over in moments: tried again for up to 100 * 50 ms
// before the folder counts as unusable.
constexpr int kHoldAttempts = 100;
constexpr uint32_t kHoldRetryMs = 50;

// Whether a record's files may not have reached the disk in full: written in another
// session of the system than this one (or this one cannot be told).
bool from_another_session(const cache_record_session& session) {
  return session.boot != 0 && session.boot != current_session();
}

void reset_plan() {
  std::free(plan.record_data);
  std::free(plan.recorded);
  std::free(plan.record);
  std::free(plan.walked_missing);
  release_repair_lock();
  plan = plan_state{};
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
  path_below(path, folder, kCacheRecordName);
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

}  // namespace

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
          first_start_begins();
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
      first_start_begins();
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

bool cache_flushes_files() { return current_session() == 0; }

void set_cache_session_for_tests(int64_t boot) { session_boot = boot; }
