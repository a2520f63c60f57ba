/*
 * Ends the process after reporting a failure. Most paths first call settle_before_error_exit and
 * then exit with code 2; fail_template instead writes its message and aborts without settling.
 * Messages that carry a path go through write_stderr_with_text, which builds one wide text in a
 * static buffer and writes it in a single call.
 */
#include "launcher/fail.h"

#include "launcher/messages.h"
#include "launcher/run_state.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"
#include "roles/cleanup.h"

namespace {

// The format's "%ls" replaced by the texts in turn, on standard error with every
// character intact (the formats themselves are ASCII).
void write_stderr_with_text(const char* format, const wchar_t* text, const wchar_t* second = L"") {
  static wide_buffer<2 * kPathCapacity + 256> message;
  message.clear();
  for (const char* c = format; *c != '\0'; ++c) {
    // The first "%ls" takes text, and every later one takes second.
    if (c[0] == '%' && c[1] == 'l' && c[2] == 's') {
      message.append_or_abort(text);
      text = second;
      c += 2;
    } else {
      // Goes through unsigned char so that a byte above 127 widens to its own value, not a
      // negative one.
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
  // "%s ([Error %ld] %s)\n": the code as a signed 32-bit value, so NTSTATUS-like codes
  // show negative.
  char number[16];
  // Widened to 64 bits so that negating -2147483648 cannot overflow; for example, 0xC0000005
  // becomes -1073741819, its digits are written backwards from the end, and a '-' is put in front.
  int64_t value = static_cast<int32_t>(code);
  uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-value) : static_cast<uint64_t>(value);
  size_t at = sizeof number;
  number[--at] = '\0';
  do {
    number[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) number[--at] = '-';
  write_stderr(text);
  write_stderr(" ([Error ");
  write_stderr(number + at);
  write_stderr("] ");
  write_stderr(system_error_text(code));
  write_stderr(")\n");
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

void fail_unpack_root_refused(const wchar_t* variable, const wchar_t* value) {
  settle_before_error_exit();
  write_stderr_with_text(kFormatUnpackRootRefused, variable, value);
  exit_process(2);
}
