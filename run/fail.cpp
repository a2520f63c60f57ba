#include "run/fail.h"

#include "payload/embedded.h"
#include "platform/platform.h"
#include "platform/system_text.h"
#include "platform/wide_buffer.h"
#include "run/messages.h"
#include "run/run_state.h"
#include "run/supervision.h"

namespace {

wide_buffer<2 * kPathCapacity + 256> message;

// A windowed launcher has no console of its own: a message whose stream is not a file or
// a pipe (a console it does not own, NUL, no handle at all) is shown in a message box
// titled with the product name instead. The error exits come here only after
// settle_before_error_exit, so the box is up after the cleanup and outside the
// supervision lock: the user may leave it open as long as they like.
bool message_goes_to_box(bool output) { return own_image_is_windowed() && !standard_stream_is_file_or_pipe(output); }

// The message in `message`, less the line end the streams get.
void show_message_in_box() {
  if (message.length > 0 && message.text[message.length - 1] == L'\n') message.text[--message.length] = L'\0';
  const wchar_t* title = embedded_text(build_text::product_title);
  show_message_box(title[0] != L'\0' ? title : embedded_text(build_text::product), message.text);
}

void append_ascii(const char* text) {
  for (const char* c = text; *c != '\0'; ++c) message.append_or_abort(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
}

// The format's "%ls" replaced by the texts in turn, with every character intact (the
// formats themselves are ASCII), into `message`.
void compose_with_text(const char* format, const wchar_t* text, const wchar_t* second = L"") {
  message.clear();
  for (const char* c = format; *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == 'l' && c[2] == 's') {
      message.append_or_abort(text);
      text = second;
      c += 2;
    } else {
      message.append_or_abort(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    }
  }
}

// `message` on standard error, or in the box.
void write_stderr_message() {
  if (message_goes_to_box(false)) {
    show_message_in_box();
  } else {
    write_stderr_wide(message.text);
  }
}

void write_stderr_with_text(const char* format, const wchar_t* text, const wchar_t* second = L"") {
  compose_with_text(format, text, second);
  write_stderr_message();
}

// " ([Error N] <the system's text>)": the code as a signed 32-bit value, so NTSTATUS-like
// codes show negative; the text's insert filled with `name` (or dropped).
void append_system_error(uint32_t code, const wchar_t* name) {
  append_ascii(" ([Error ");
  message.append_or_abort(format_decimal(static_cast<int32_t>(code)).text);
  append_ascii("] ");
  const wchar_t* system_text = system_error_text(code);
  wide_span span = message.span();
  append_system_text(span, system_text, wide_length(system_text), name);  // what fits, should it not
  message.length = span.length;
  append_ascii(")");
}

}  // namespace

void fail_with_message(const char* text) {
  settle_before_error_exit();
  if (message_goes_to_box(true)) {
    message.clear();
    append_ascii(text);
    show_message_in_box();
  } else {
    write_stdout_line(text);
  }
  exit_process(2);
}

void fail_with_system_error(const char* text, uint32_t code, const wchar_t* name) {
  settle_before_error_exit();
  // "%s ([Error %ld] %s)\n"
  message.clear();
  append_ascii(text);
  append_system_error(code, name);
  append_ascii("\n");
  write_stderr_message();
  exit_process(2);
}

void fail_unpack_directory(const wchar_t* folder, uint32_t code) {
  settle_before_error_exit();
  message.clear();
  append_ascii(kMessageRootFailed);
  append_system_error(code, folder);
  // The folder and the way out, into a buffer of their own: what does not fit (a path near
  // the limit) is left out, and the message still goes out.
  static wchar_t rest[2 * kPathCapacity];
  wide_span span{rest, 2 * kPathCapacity, 0};
  span.clear();
  auto append_format = [&span](const char* format, const wchar_t* text) {
    for (const char* c = format; *c != '\0'; ++c) {
      bool fits = c[0] == '%' && c[1] == 'l' && c[2] == 's'
                      ? (c += 2, span.try_append(text))
                      : span.try_append(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
      if (!fits) return false;
    }
    return true;
  };
  const wchar_t* variable = embedded_text(build_text::unpack_root_variable);
  bool fits = append_format(kFormatRootFolder, folder) &&
              (variable[0] == L'\0' || append_format(kFormatRootWayOut, variable)) && span.try_append(L'.');
  wide_span whole = message.span();
  if (fits && whole.try_append(rest)) message.length = whole.length;
  message.text[message.length] = L'\0';
  append_ascii("\n");
  write_stderr_message();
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

void fail_with_text(const char* format, const wchar_t* text) {
  settle_before_error_exit();
  compose_with_text(format, text);
  append_ascii("\n");
  write_stderr_message();
  exit_process(2);
}

void fail_with_path_and_system_error(const char* format, const wchar_t* path, uint32_t code) {
  settle_before_error_exit();
  compose_with_text(format, path);
  append_system_error(code, path);
  append_ascii("\n");
  write_stderr_message();
  exit_process(2);
}
