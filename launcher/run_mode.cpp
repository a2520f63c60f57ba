#include "launcher/run_mode.h"

#include <cstdlib>

#include "platform/environment.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"
#include "roles/child.h"
#include "roles/cleanup.h"
#include "roles/command_line.h"
#include "roles/role.h"
#include "run/fail.h"
#include "run/messages.h"
#include "run/run_state.h"
#include "runner/command.h"
#include "runner/run_settings.h"
#include "runner/settings.h"

namespace {

constexpr size_t kValueCapacity = 32767;

wide_buffer<kPathCapacity> settings_path;
wide_buffer<kPathCapacity> program_path;
wide_buffer<kPathCapacity> program_dir;
wchar_t start_image[kMaxPath];
wchar_t start_dir[kMaxPath];
wchar_t command_line[kProgramCommandLineCapacity];
wchar_t name[kValueCapacity];
wchar_t value[kValueCapacity];
wchar_t old_path[kValueCapacity];
wchar_t refused_folder[kValueCapacity];

bool equals_ascii_ignoring_case(const wchar_t* wide, const char* ascii) {
  for (; *ascii != '\0'; ++wide, ++ascii) {
    wchar_t c = *wide >= L'A' && *wide <= L'Z' ? static_cast<wchar_t>(*wide - L'A' + L'a') : *wide;
    if (c != static_cast<wchar_t>(static_cast<unsigned char>(*ascii))) return false;
  }
  return *wide == L'\0';
}

void append_ascii(wide_buffer<kPathCapacity>& out, const char* text) {
  for (; *text != '\0'; ++text) out.append_or_abort(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
}

[[noreturn]] void fail_settings() { fail_with_text(kMessageBadSettings, L""); }

uint32_t short_path(const wchar_t* path, wchar_t* buffer, uint32_t capacity) {
  return short_path_name(path, buffer, capacity);
}

// The settings entry, parsed; its text lives as long as the process.
run_settings read_settings(const wchar_t* unpack_dir) {
  settings_path.assign_or_abort(unpack_dir);
  settings_path.append_or_abort(L'\\');
  append_ascii(settings_path, kRunSettingsName);
  uint64_t size = 0;
  unsigned char* bytes = read_whole_file(settings_path.text, kRunSettingsLimit, &size);
  run_settings settings;
  if (bytes == nullptr || size == 0 || size % 2 != 0) fail_settings();
  // The builder writes UTF-16LE, which is what x86-64's wchar_t is.
  if (!parse_run_settings(reinterpret_cast<const wchar_t*>(bytes), size / 2, &settings)) fail_settings();
  return settings;
}

// The settings' variables, then PATH, in this process's environment, which the program
// inherits.
void set_variables(const run_settings& settings, const wchar_t* unpack_dir) {
  for (size_t i = 0; i < settings.env_count; ++i) {
    wide_span name_span{name, kValueCapacity, 0};
    wide_span value_span{value, kValueCapacity, 0};
    if (!split_variable(settings.env[i], unpack_dir, name_span, value_span) || !write_environment(name, value)) {
      fail_with_path_and_system_error(kFormatStartFailed, settings.program, kErrorFileNameTooLong);
    }
  }
  if (settings.path_count == 0) return;
  uint32_t length = read_environment(L"PATH", old_path, kValueCapacity);
  if (length >= kValueCapacity) fail_with_path_and_system_error(kFormatStartFailed, settings.program, kErrorFileNameTooLong);
  if (length == 0) old_path[0] = L'\0';
  wide_span path{value, kValueCapacity, 0};
  wide_span refused{refused_folder, kValueCapacity, 0};
  if (!build_path(path, settings, unpack_dir, old_path, short_path, refused)) {
    if (refused.length > 0) fail_with_text(kFormatPathRefused, refused_folder);
    fail_with_path_and_system_error(kFormatStartFailed, settings.program, kErrorFileNameTooLong);
  }
  if (!write_environment(L"PATH", value)) fail_with_path_and_system_error(kFormatStartFailed, settings.program, last_error());
}

}  // namespace

bool is_run_mode(const wchar_t* main_module_name) { return equals_ascii_ignoring_case(main_module_name, kRunModuleName); }

bool is_run_settings(const wchar_t* entry_name) { return equals_ascii_ignoring_case(entry_name, kRunSettingsName); }

void check_program_start(const unsigned char* settings_bytes, uint64_t size, const wchar_t* unpack_dir) {
  run_settings settings;
  if (size == 0 || size % 2 != 0 ||
      !parse_run_settings(reinterpret_cast<const wchar_t*>(settings_bytes), size / 2, &settings)) {
    fail_settings();
  }
  program_path.assign_or_abort(unpack_dir);
  program_path.append_or_abort(L'\\');
  program_path.append_or_abort(settings.program);
  wide_span line{command_line, kProgramCommandLineCapacity, 0};
  if (!build_program_command_line(line, program_path.text, settings, unpack_dir,
                                  arguments_after_program_name(own_command_line()))) {
    fail_with_path_and_system_error(kFormatStartFailed, settings.program, kErrorFileNameTooLong);
  }
}

native_handle launch_program(const wchar_t* unpack_dir, const wchar_t* argv0) {
  run_settings settings = read_settings(unpack_dir);
  const wchar_t* program = settings.program;

  program_path.assign_or_abort(unpack_dir);
  program_path.append_or_abort(L'\\');
  program_path.append_or_abort(program);
  program_dir.assign_or_abort(program_path.text);
  program_dir.cut_at_last(L'\\');

  // Paths too long to start a program by go by their short forms, as the child would be
  // started; the program still gets its full path as argv[0].
  bool in_program_dir = wide_is(settings.workdir, kRunWorkdirProgram);
  wide_span image{start_image, kMaxPath, 0};
  wide_span image_dir{start_dir, kMaxPath, 0};
  if (!startable_form(image, program_path.text, kLongestProgramPath, short_path) ||
      (in_program_dir && !startable_form(image_dir, program_dir.text, kLongestWorkingDirectory, short_path))) {
    fail_with_path_and_system_error(kFormatStartFailed, program, kErrorFileNameTooLong);
  }
  bool shortened = !wide_equal(start_image, program_path.text) ||
                   (in_program_dir && !wide_equal(start_dir, program_dir.text));

  wide_span line{command_line, kProgramCommandLineCapacity, 0};
  if (!build_program_command_line(line, program_path.text, settings, unpack_dir,
                                  arguments_after_program_name(own_command_line()))) {
    fail_with_path_and_system_error(kFormatStartFailed, program, kErrorFileNameTooLong);
  }
  set_variables(settings, unpack_dir);

  // The program was not written for the launcher: of its variables it sees only the two
  // documented for applications. The run's identity stays with the launcher; a launcher
  // the program starts is a parent of its own run in any case.
  unset_env("VELTRA_ONEFILE_PARENT");
  unset_env("VELTRA_ONEFILE_START");
  unset_env("VELTRA_ONEFILE_TIME_US");
  unset_env("VELTRA_ONEFILE_RANDOM");
  unset_env(kBuildVariable);
  export_launch_variables(argv0);

  uint32_t error = 0;
  // A windowed launcher has no console: a console program would get a window of its own.
  native_handle started = start_child(start_image, command_line, &error, in_program_dir ? start_dir : nullptr,
                                      !has_console());
  if (started == nullptr) {
    // A short form that does not start either (Wine's resolve to the long path again) is
    // "not found" or "invalid name" to the system: the length is the cause to name.
    bool lost = error == kErrorFileNotFound || error == kErrorPathNotFound || error == kErrorInvalidName ||
                error == kErrorDirectory;
    fail_with_path_and_system_error(kFormatStartFailed, program, shortened && lost ? kErrorFileNameTooLong : error);
  }
  return started;
}
