#include "roles/child.h"

#include "payload/embedded.h"
#include "payload/reader.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "roles/cleanup.h"
#include "roles/command_line.h"
#include "roles/quote.h"
#include "roles/role.h"
#include "run/fail.h"
#include "run/messages.h"

namespace {

constexpr size_t kModuleNameCapacity = 4096;
constexpr size_t kOwnDirectoryCapacity = 4097;

wide_buffer<kModuleNameCapacity> module_file_name;
wide_buffer<kMaxPath> child_image;  // the form of module_file_name the child is started by
wide_buffer<kOwnDirectoryCapacity> own_directory;
wide_buffer<kCommandLineCapacity> child_command_line;

}  // namespace

void prepare_child_image() {
  if (module_file_name.empty()) {
    uint32_t length = own_module_file_name(module_file_name.text, kModuleNameCapacity);
    if (length == 0 || length >= kModuleNameCapacity) abort_process();
    module_file_name.sync_length();
  }
  if (module_file_name.length < kMaxPath) {
    child_image.assign_or_abort(module_file_name.text);
  } else {
    static wchar_t short_form[kMaxPath];
    uint32_t length = short_path_name(module_file_name.text, short_form, kMaxPath);
    if (length == 0 || length >= kMaxPath) fail_with_system_error(kMessageLaunchFailed, kErrorFileNameTooLong);
    child_image.assign_or_abort(short_form);
  }

  // The child's command line: the module file name, then the user's arguments as they
  // were typed. The full module name may be far longer than what the user typed, so a
  // line that fitted Windows' limit can outgrow it here: said now, before anything is
  // unpacked.
  if (!build_child_command_line(child_command_line, module_file_name.text, own_command_line())) {
    fail_with_system_error(kMessageLaunchFailed, kErrorFileNameTooLong);
  }
}

bool build_child_command_line(wide_buffer<kCommandLineCapacity>& line, const wchar_t* module_name,
                              const wchar_t* own_line) {
  const wchar_t* arguments = arguments_after_program_name(own_line);
  wide_span span = line.span();
  span.clear();
  bool fits = try_quote_argument(span, module_name) &&
              (*arguments == L'\0' || (span.try_append(L' ') && span.try_append(arguments)));
  line.length = span.length;
  return fits;
}

void export_launch_variables(const wchar_t* argv0) {
  own_directory.assign_or_abort(get_own_image_path(false));
  own_directory.cut_at_last(L'\\');
  set_env("VELTRA_ONEFILE_DIRECTORY", own_directory.text);
  set_env("VELTRA_ORIGINAL_ARGV0", argv0);
}

native_handle launch_child(const wchar_t* argv0) {
  close_payload();

  export_launch_variables(argv0);
  // The run's processes may start this executable again: as the same build, such an
  // instance hosts from this run's folder (roles/role.h).
  const wchar_t* build = embedded_text(build_text::build_identity);
  if (build[0] != L'\0') set_env(kBuildVariable, build);

  if (child_image.empty()) prepare_child_image();

  uint32_t start_error = 0;
  native_handle child = start_child(child_image.text, child_command_line.text, &start_error);
  if (child == nullptr) {
    // Where the short form had to stand in for a path too long to start a program by and
    // still does not start (Wine's short names do not), the length is the cause to name:
    // the system's own code for it then is "invalid name" or "file not found".
    bool shortened = !wide_equal(child_image.text, module_file_name.text);
    fail_with_system_error(kMessageLaunchFailed, shortened ? kErrorFileNameTooLong : start_error);
  }
  return child;
}

int wait_for_child(native_handle child) {
  uint32_t exit_code = 0;
  wait_for_process(child, kWaitForever);
  if (!process_exit_code(child, &exit_code)) exit_code = 1;
  end_child(child, exit_code);

  cleanup_run();
  return static_cast<int>(exit_code);
}
