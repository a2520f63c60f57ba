#include "launcher/fail.h"

#include "launcher/messages.h"
#include "platform/platform.h"
#include "roles/cleanup.h"

void fail_with_message(const char* text) {
  settle_before_error_exit();
  write_stdout_line(text);
  exit_process(2);
}

void fail_with_system_error(const char* text, uint32_t code) {
  settle_before_error_exit();
  // The code prints as a signed 32-bit value, so NTSTATUS-like codes show negative.
  write_stderr("%s ([Error %ld] %s)\n", text, static_cast<long>(static_cast<int32_t>(code)),
               system_error_text(code));
  exit_process(2);
}

void fail_template(const wchar_t* path_template) {
  write_stderr(kFormatTemplateFailed, path_template);
  abort_process();
}

void fail_open_for_writing(const wchar_t* path) {
  settle_before_error_exit();
  write_stderr(kFormatOpenFailed, path);
  exit_process(2);
}

void fail_cache_refused(const wchar_t* path) {
  settle_before_error_exit();
  write_stderr(kFormatCacheRefused, path);
  exit_process(2);
}
