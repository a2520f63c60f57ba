#include "launcher/run.h"

#include "hosting/host.h"
#include "launcher/directories.h"
#include "launcher/entry_names.h"
#include "launcher/fail.h"
#include "launcher/messages.h"
#include "launcher/run_state.h"
#include "payload/embedded.h"
#include "payload/format.h"
#include "payload/reader.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"
#include "roles/child.h"
#include "roles/cleanup.h"
#include "roles/role.h"
#include "templates/expand.h"

wide_buffer<kPathCapacity> unpack_directory;
std::atomic<bool> unpack_started{false};
std::atomic<bool> unpack_root_owned{false};
std::atomic<bool> unpack_writing{false};
native_handle unpack_open_file = nullptr;
std::atomic<native_handle> unpack_sign{nullptr};

namespace {

constexpr wchar_t kUnpackTemplate[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
constexpr size_t kWriteChunkSize = 32768;

wchar_t entry_name[kEntryNameCapacity];
wide_buffer<kPathCapacity> target_path;
wide_buffer<kPathCapacity> main_module_path;  // the first entry's target path
unsigned char write_chunk[kWriteChunkSize];

void compute_unpack_directory() {
  bool expanded = expand_path_template(unpack_directory.text, kUnpackTemplate, kPathCapacity);
  // Made absolute whatever the expansion said; a failure is reported only afterwards.
  static wchar_t full[kPathCapacity];
  uint32_t length = full_path_name(unpack_directory.text, full, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) abort_process();
  unpack_directory.assign_or_abort(full);
  if (!expanded) fail_template(kUnpackTemplate);
}

// Reads the next name, unit by unit, up to and including its NUL. False for the end
// marker (an empty name). A name that does not fit the buffer is damage, not a name.
bool read_entry_name() {
  for (size_t i = 0; i < kEntryNameCapacity; ++i) {
    uint16_t unit = 0;
    read_payload(&unit, sizeof unit);
    entry_name[i] = static_cast<wchar_t>(unit);
    if (unit == 0) {
      if (i == 0) return false;
      // Checked before anything of the entry is written and before any child starts.
      if (!is_safe_entry_name(entry_name)) fail_with_message(kMessageBadPayload);
      return true;
    }
  }
  fail_with_message(kMessageBadPayload);
}


uint64_t read_entry_size() {
  unsigned char bytes[8];
  read_payload(bytes, sizeof bytes);
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | bytes[i];
  return size;
}

void write_entry(uint64_t size) {
  unpack_stop_point(nullptr);
  ensure_parent_directories(target_path.text);  // a missing directory shows in the open
  native_handle file = create_file_for_writing(target_path.text);
  if (file == nullptr) fail_open_for_writing(target_path.text);
  unpack_open_file = file;  // closed by an error exit before it removes the directory
  while (size > 0) {
    unpack_stop_point(file);
    uint32_t n = size < kWriteChunkSize ? static_cast<uint32_t>(size) : static_cast<uint32_t>(kWriteChunkSize);
    read_payload(write_chunk, n);
    if (!write_file(file, write_chunk, n)) fail_with_system_error(kMessageWriteFailed, last_error());
    size -= n;
  }
  unpack_open_file = nullptr;
  close_handle(file);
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
void create_unpack_root() {
  static wide_buffer<kPathCapacity> parent;
  parent.assign_or_abort(unpack_directory.text);
  for (size_t i = parent.length; i > 0; --i) {
    if (parent.text[i - 1] == L'\\') {
      parent.truncate(i - 1);
      break;
    }
  }
  if (!is_directory(parent.text)) ensure_parent_directories(unpack_directory.text);
  uint32_t error = create_private_directory(unpack_directory.text);
  if (error != 0) fail_with_system_error(kMessageRootFailed, error);
  remember_directory(unpack_directory.text);
}

int run_launcher(int argc, wchar_t** argv) {
  clear_dll_directory();
  role this_role = select_role();
  compute_unpack_directory();
  set_payload_block(onefile_payload_block, onefile_payload_block_size);
  if (this_role == role::parent) register_console_control();
  open_payload();
  if (this_role == role::parent) {
    prepare_child_image();
    // The directory and the flags that make it ours come into being as one step for the
    // console control handler; "writing" is up before the handler can see "started", so
    // that it waits for the main thread to stop before it deletes anything.
    if (!begin_supervised_change()) park_main_thread();
    create_unpack_root();
    unpack_sign.store(hold_directory(unpack_directory.text));
    unpack_writing.store(true);
    unpack_root_owned.store(true);
    unpack_started.store(true);
    end_supervised_change();
  } else {
    unpack_started.store(true);
  }

  while (read_entry_name()) {
    target_path.assign_or_abort(unpack_directory.text);
    target_path.append_or_abort(L'\\');
    target_path.append_or_abort(entry_name);
    if (main_module_path.empty()) {
      main_module_path.assign_or_abort(target_path.text);
      if (this_role == role::child) {
        return host_main_module(argc, argv, unpack_directory.text, main_module_path.text);
      }
    }
    write_entry(read_entry_size());
  }
  unpack_writing.store(false);
  // No entry at all: there is no application to run, and no child may be started.
  if (main_module_path.empty()) fail_with_message(kMessageEmptyPayload);

  finish_payload();
  return launch_and_wait(argv[0]);
}
