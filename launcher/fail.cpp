#include "launcher/fail.h"

#include "launcher/messages.h"
#include "launcher/run_state.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"
#include "roles/cleanup.h"

namespace {

// The format's one "%ls" replaced by the text, on standard error with every character
// intact (the formats themselves are ASCII).
void write_stderr_with_text(const char* format, const wchar_t* text) {
  static wide_buffer<kPathCapacity + 128> message;
  message.clear();
  for (const char* c = format; *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == 'l' && c[2] == 's') {
      message.append_or_abort(text);
      c += 2;
    } else {
      message.append_or_abort(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    }
  }
  write_stderr_wide(message.text);
}

}  // namespace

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
  write_stderr_with_text(kFormatTemplateFailed, path_template);
  abort_process();
}

void fail_open_for_writing(const wchar_t* path) {
  settle_before_error_exit();
  write_stderr_with_text(kFormatOpenFailed, path);
  exit_process(2);
}

void fail_cache_refused(const wchar_t* path) {
  settle_before_error_exit();
  write_stderr_with_text(kFormatCacheRefused, path);
  exit_process(2);
}
