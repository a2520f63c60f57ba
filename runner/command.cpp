#include "runner/command.h"

#include "roles/quote.h"
#include "runner/run_settings.h"

namespace {

// Whether `text` starts with the ASCII `token`.
bool starts_with(const wchar_t* text, const char* token) {
  for (; *token != '\0'; ++text, ++token) {
    if (*text != static_cast<wchar_t>(static_cast<unsigned char>(*token))) return false;
  }
  return true;
}

constexpr size_t kTokenLength = sizeof kRunUnpackDirToken - 1;
constexpr size_t kValueCapacity = 32767;

// A value with {UNPACK_DIR} expanded, in a buffer of its own (the quoting reads it whole).
wchar_t expanded_value[kValueCapacity];

bool expand(const wchar_t* value, const wchar_t* unpack_dir) {
  wide_span out{expanded_value, kValueCapacity, 0};
  out.clear();
  return append_expanded(out, value, unpack_dir);
}

bool append_text(wide_span& out, const wchar_t* text) {
  for (; *text != L'\0'; ++text) {
    if (!out.try_append(*text)) return false;
  }
  return true;
}

bool has_semicolon(const wchar_t* text) {
  for (; *text != L'\0'; ++text) {
    if (*text == L';') return true;
  }
  return false;
}

// A folder for PATH, and its short form where it needs one.
wchar_t path_folder[kValueCapacity];
wchar_t short_folder[kValueCapacity];

}  // namespace

bool append_expanded(wide_span& out, const wchar_t* value, const wchar_t* unpack_dir) {
  size_t start = out.length;
  while (*value != L'\0') {
    bool ok;
    if (starts_with(value, kRunUnpackDirToken)) {
      ok = append_text(out, unpack_dir);
      value += kTokenLength;
    } else {
      ok = out.try_append(*value++);
    }
    if (!ok) {
      out.truncate(start);
      return false;
    }
  }
  return true;
}

bool startable_form(wide_span& out, const wchar_t* path, size_t longest, short_path_function short_form) {
  out.clear();
  if (wide_length(path) <= longest) {
    if (out.try_append(path)) return true;
  } else if (out.capacity > longest) {
    uint32_t length = short_form(path, out.text, static_cast<uint32_t>(longest + 1));
    if (length > 0 && length <= longest) {
      out.length = length;
      return true;
    }
  }
  out.clear();
  return false;
}

bool split_variable(const wchar_t* entry, const wchar_t* unpack_dir, wide_span& name, wide_span& value) {
  name.clear();
  value.clear();
  for (; *entry != L'='; ++entry) {
    if (!name.try_append(*entry)) return false;
  }
  return append_expanded(value, entry + 1, unpack_dir);
}

bool build_program_command_line(wide_span& line, const wchar_t* program_path, const run_settings& settings,
                                const wchar_t* unpack_dir, const wchar_t* user_arguments) {
  line.clear();
  // The program's path holds no quote (Windows allows none in a name), so the argument
  // rule quotes it as the C runtime's rule for argv[0] reads it: up to the closing quote.
  if (!try_quote_argument(line, program_path)) return false;
  for (size_t i = 0; i < settings.arg_count; ++i) {
    if (!expand(settings.args[i], unpack_dir)) return false;
    if (!line.try_append(L' ') || !try_quote_argument(line, expanded_value)) return false;
  }
  if (*user_arguments == L'\0') return true;
  return line.try_append(L' ') && append_text(line, user_arguments);
}

bool build_path(wide_span& out, const run_settings& settings, const wchar_t* unpack_dir, const wchar_t* old_path,
                short_path_function short_form, wide_span& refused) {
  out.clear();
  refused.clear();
  for (size_t i = 0; i < settings.path_count; ++i) {
    wide_span folder{path_folder, kValueCapacity, 0};
    folder.clear();
    if (!append_text(folder, unpack_dir)) return false;
    if (*settings.path[i] != L'\0' && (!folder.try_append(L'\\') || !append_text(folder, settings.path[i]))) return false;
    const wchar_t* entry = path_folder;
    if (has_semicolon(path_folder)) {
      uint32_t length = short_form(path_folder, short_folder, kValueCapacity);
      if (length == 0 || length >= kValueCapacity || has_semicolon(short_folder)) {
        append_text(refused, path_folder);
        return false;
      }
      entry = short_folder;
    }
    if (i > 0 && !out.try_append(L';')) return false;
    if (!append_text(out, entry)) return false;
  }
  if (*old_path != L'\0') {
    if (settings.path_count > 0 && !out.try_append(L';')) return false;
    if (!append_text(out, old_path)) return false;
  }
  return true;
}

event_action action_for_console_event(uint32_t event) {
  switch (event) {
    case 0:  // CTRL_C_EVENT
    case 1:  // CTRL_BREAK_EVENT
    case 5:  // CTRL_LOGOFF_EVENT: any user's, for a process run as or under a service
      return event_action::ignore;
    case 2:  // CTRL_CLOSE_EVENT
    case 6:  // CTRL_SHUTDOWN_EVENT
      return event_action::wait_for_program;
    default:
      return event_action::pass_on;
  }
}
