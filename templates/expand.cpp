#include "templates/expand.h"

#include "payload/embedded.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"

namespace {

constexpr size_t kNameCapacity = 1024;
constexpr char kRandomVariable[] = "VELTRA_ONEFILE_RANDOM";
constexpr char kTimeUsVariable[] = "VELTRA_ONEFILE_TIME_US";
constexpr char kStartVariable[] = "VELTRA_ONEFILE_START";
constexpr char kParentVariable[] = "VELTRA_ONEFILE_PARENT";
constexpr size_t kFolderCapacity = 4097;

const wchar_t* template_start = nullptr;

bool is_named(const wchar_t* name, const wchar_t* known) { return compare_ignore_case(name, known) == 0; }

// {TEMP}, {HOME} and {CACHE_DIR} never end in a backslash; the output's first character
// is never removed.
void drop_trailing_backslashes(wide_span& out) {
  while (out.length > 1 && out.text[out.length - 1] == L'\\') out.truncate(out.length - 1);
}

void append_temp(wide_span& out) {
  // The call's result is not trusted beyond the buffer, and {TEMP} never makes the
  // expansion fail. GetTempPathW answers only up to MAX_PATH characters; for a longer
  // temporary directory it fails, and yielding nothing would put the unpack directory
  // in the root of the current drive. So a TMP (or else TEMP) that the call could not
  // give is taken from the environment as it stands, where it fits.
  size_t remaining = out.capacity - out.length;
  uint32_t written = temp_directory(out.text + out.length, static_cast<uint32_t>(remaining));
  if (written > 0 && written < remaining) {
    out.length += written;
  } else {
    static constexpr const char* kTempVariables[] = {"TMP", "TEMP"};
    for (const char* name : kTempVariables) {
      const wchar_t* value = get_env(name);
      if (value == nullptr) continue;
      if (wide_length(value) < remaining) {
        for (const wchar_t* c = value; *c != L'\0'; ++c) out.text[out.length++] = *c;
      }
      break;
    }
  }
  out.text[out.length] = L'\0';
  drop_trailing_backslashes(out);
}

const wchar_t* program_or_abort() {
  const wchar_t* program = runtime_argv0();
  if (program == nullptr) abort_process();
  return program;
}

void append_program_base(wide_span& out) {
  size_t start = out.length;
  out.append_or_abort(program_or_abort());
  size_t produced = out.length - start;
  if (produced > 3 && compare_ignore_case(out.text + out.length - 4, L".exe") == 0) {
    out.truncate(out.length - 4);
  }
}

// The folder of the executable's real path: the same in the parent and its child, and
// whatever spelling started either (relative, a bare name found on PATH, 8.3 names, a
// linked folder). Where the final path cannot be had, the module's own name is used.
void append_program_dir(wide_span& out) {
  static wchar_t folder[kFolderCapacity];
  uint32_t length = own_module_file_name(folder, kFolderCapacity);
  if (length == 0 || length >= kFolderCapacity) abort_process();
  static wchar_t final_path[kFolderCapacity];
  length = final_path_name(folder, final_path, kFolderCapacity);
  if (length > 0 && length < kFolderCapacity) {
    drop_verbatim_prefix(final_path);
    size_t i = 0;
    for (; final_path[i] != L'\0'; ++i) folder[i] = final_path[i];
    folder[i] = L'\0';
  }
  size_t start = out.length;
  out.append_or_abort(folder);
  for (size_t i = out.length; i > start; --i) {
    if (out.text[i - 1] == L'\\') {
      out.truncate(i - 1);
      break;
    }
  }
  drop_trailing_backslashes(out);
}

bool is_folder_variable(const wchar_t* name) {
  return is_named(name, L"TEMP") || is_named(name, L"HOME") || is_named(name, L"CACHE_DIR") ||
         is_named(name, L"PROGRAM_DIR");
}

void append_pid(wide_span& out) {
  const wchar_t* parent = get_env(kParentVariable);
  if (parent != nullptr) {
    for (const wchar_t* c = parent; *c != L'\0'; ++c) {
      if (!is_wide_digit(*c)) abort_process();
    }
    out.append_or_abort(parent);
    return;
  }
  out.append_or_abort(format_decimal(static_cast<long>(current_process_id())).text);
}

bool append_folder(wide_span& out, bool (*folder)(wchar_t*)) {
  wchar_t path[kMaxPath];
  if (!folder(path)) return false;
  out.append_or_abort(path);
  drop_trailing_backslashes(out);
  return true;
}

bool is_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Whether `path` is a full path in the form the shell gives folders in: a drive ("C:\")
// or a share ("\\server\share"), then names only (no empty, "." or ".." step, no '/',
// ':' or wildcard), a trailing backslash allowed, and no longer than the shell's own
// answers can be. Not "\\?\" or "\\.\": those reach devices and skip Windows' own path
// checks.
bool is_plain_full_path(const wchar_t* path) {
  size_t length = wide_length(path);
  if (length >= kMaxPath) return false;
  size_t start;
  size_t required_steps;
  if (length >= 3 && is_letter(path[0]) && path[1] == L':' && path[2] == L'\\') {
    start = 3;
    required_steps = 0;
  } else if (length >= 2 && path[0] == L'\\' && path[1] == L'\\') {
    start = 2;
    required_steps = 2;  // the server and the share
  } else {
    return false;
  }
  // Every step between backslashes is a name; only the last may be empty (a trailing
  // backslash, or a drive's root).
  size_t steps = 0;
  size_t step_start = start;
  for (size_t i = start; i <= length; ++i) {
    wchar_t c = path[i];
    if (c == L'/' || c == L':' || c == L'?' || c == L'*') return false;
    if (c != L'\\' && c != L'\0') continue;
    const wchar_t* step = path + step_start;
    size_t step_length = i - step_start;
    if (step_length == 0) {
      if (c == L'\\') return false;
    } else if (step[0] == L'.' && (step_length == 1 || (step_length == 2 && step[1] == L'.'))) {
      return false;
    } else {
      ++steps;
    }
    step_start = i + 1;
  }
  return steps >= required_steps;
}

// {CACHE_DIR} and {HOME} from LOCALAPPDATA and USERPROFILE where that is safe, which
// spares a cached start loading the shell's library (about 20 ms, as long as the rest of
// such a start; {HOME} is expanded whenever the launcher creates folders): only a plain
// full path to a folder that exists and is not a link (a junction or symbolic link there
// could lead anywhere). Anything else, or no variable, is left to the shell, which reads
// the user's registered folder.
bool append_known_folder(wide_span& out, const char* variable, bool (*from_shell)(wchar_t*)) {
  const wchar_t* value = get_env(variable);
  if (value != nullptr && is_plain_full_path(value) && kind_of_path(value, nullptr) == path_kind::directory) {
    out.append_or_abort(value);
    drop_trailing_backslashes(out);
    return true;
  }
  return append_folder(out, from_shell);
}

uint32_t random_seed() {
  int64_t counter;  // its address feeds the seed, as stack addresses differ per process
  uint64_t address = reinterpret_cast<uintptr_t>(&counter);
  counter = performance_counter();
  uint64_t ticks = static_cast<uint64_t>(counter);
  uint32_t seed = current_process_id() ^ static_cast<uint32_t>(address >> 32) ^
                  static_cast<uint32_t>(ticks >> 32) ^ static_cast<uint32_t>(ticks);
  uint32_t low = static_cast<uint32_t>(address);
  return seed == low ? 1u : seed ^ low;
}

// The run-identity values: read from the environment when a parent already fixed them,
// otherwise made now and stored for this process and its children.
void append_run_value(wide_span& out, const char* variable, const wchar_t* (*make)()) {
  const wchar_t* value = get_env(variable);
  if (value == nullptr) {
    value = make();
    set_env(variable, value);
  }
  out.append_or_abort(value);
}

const wchar_t* make_random() {
  static random_text value;
  value = random_text_from_seed(random_seed());
  return value.text;
}

const wchar_t* make_time_us() {
  static decimal_text value;
  value = format_decimal(static_cast<long>((system_time_100ns() / 10) % 1000000), 6);
  return value.text;
}

const wchar_t* make_time() {
  static decimal_text value;
  value = format_decimal(system_time_100ns());
  return value.text;
}

bool append_variable(wide_span& out, const wchar_t* name) {
  if (is_named(name, L"TEMP")) {
    append_temp(out);
  } else if (is_named(name, L"PROGRAM")) {
    out.append_or_abort(program_or_abort());
  } else if (is_named(name, L"PROGRAM_BASE")) {
    append_program_base(out);
  } else if (is_named(name, L"PROGRAM_DIR")) {
    append_program_dir(out);
  } else if (is_named(name, L"PID")) {
    append_pid(out);
  } else if (is_named(name, L"HOME")) {
    return append_known_folder(out, "USERPROFILE", profile_folder);
  } else if (is_named(name, L"CACHE_DIR")) {
    return append_known_folder(out, "LOCALAPPDATA", local_app_data_folder);
  } else if (is_named(name, L"COMPANY")) {
    out.append_or_abort(embedded_text(build_text::company));
  } else if (is_named(name, L"PRODUCT")) {
    out.append_or_abort(embedded_text(build_text::product));
  } else if (is_named(name, L"VERSION")) {
    out.append_or_abort(embedded_text(build_text::version));
  } else if (is_named(name, L"FILE_VERSION")) {
    out.append_or_abort(embedded_text(build_text::file_version));
  } else if (is_named(name, L"PRODUCT_VERSION")) {
    out.append_or_abort(embedded_text(build_text::product_version));
  } else if (is_named(name, L"RANDOM")) {
    append_run_value(out, kRandomVariable, make_random);
  } else if (is_named(name, L"TIME_US")) {
    append_run_value(out, kTimeUsVariable, make_time_us);
  } else if (is_named(name, L"TIME")) {
    append_run_value(out, kStartVariable, make_time);
  } else {
    return false;
  }
  return true;
}

}  // namespace

random_text random_text_from_seed(uint32_t seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint8_t bytes[8];
  uint32_t x = seed;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  random_text out;
  size_t n = 0;
  for (size_t i = 0; i < 8; i += 3) {
    // Groups of three bytes give four characters; the last group has two bytes and
    // gives three, the last of them from the low four bits shifted left by two.
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16 | static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < 8) group |= bytes[i + 2];
    out.text[n++] = static_cast<wchar_t>(kAlphabet[(group >> 18) & 63]);
    out.text[n++] = static_cast<wchar_t>(kAlphabet[(group >> 12) & 63]);
    out.text[n++] = static_cast<wchar_t>(kAlphabet[(group >> 6) & 63]);
    if (i + 2 < 8) out.text[n++] = static_cast<wchar_t>(kAlphabet[group & 63]);
  }
  out.text[n] = L'\0';
  return out;
}

void replace_template_start(const wchar_t* folder) { template_start = folder; }

bool expand_path_template(wchar_t* output, const wchar_t* path_template, size_t capacity) {
  wide_span out{output, capacity, 0};
  out.clear();
  wchar_t name[kNameCapacity];
  size_t name_length = 0;
  bool collecting = false;
  for (const wchar_t* c = path_template; *c != L'\0'; ++c) {
    if (*c == L'{') {
      collecting = true;  // a second '{' restarts the name
      name_length = 0;
    } else if (*c == L'}' && collecting) {
      collecting = false;
      name[name_length] = L'\0';
      bool at_start = c == path_template + name_length + 1;
      if (at_start && template_start != nullptr && is_folder_variable(name)) {
        out.append_or_abort(template_start);
        drop_trailing_backslashes(out);
        continue;
      }
      if (!append_variable(out, name)) return false;
    } else if (collecting) {
      // No known name comes near this length; a longer one can only be unknown.
      if (name_length + 1 >= kNameCapacity) return false;
      name[name_length++] = *c;
    } else {
      // A '}' that closes nothing is an ordinary character.
      if (!out.try_append(*c)) return false;
    }
  }
  return true;  // a name that was opened and never closed is dropped
}

bool template_root_is_per_user(const wchar_t* path_template) {
  if (template_start != nullptr || path_template[0] != L'{') return false;
  wchar_t name[kNameCapacity];
  size_t n = 0;
  for (const wchar_t* c = path_template + 1; *c != L'}'; ++c) {
    if (*c == L'\0' || *c == L'{' || n + 1 >= kNameCapacity) return false;
    name[n++] = *c;
  }
  name[n] = L'\0';
  return is_named(name, L"TEMP") || is_named(name, L"CACHE_DIR") || is_named(name, L"HOME");
}

bool template_is_cached(const wchar_t* path_template) {
  static const wchar_t* const per_run[] = {L"PID", L"TIME", L"TIME_US", L"RANDOM"};
  wchar_t name[kNameCapacity];
  size_t n = 0;
  bool in_name = false;
  for (const wchar_t* c = path_template; *c != L'\0'; ++c) {
    if (*c == L'{') {
      in_name = true;
      n = 0;
    } else if (*c == L'}' && in_name) {
      name[n] = L'\0';
      in_name = false;
      for (const wchar_t* known : per_run) {
        if (is_named(name, known)) return false;
      }
    } else if (in_name && n + 1 < kNameCapacity) {
      name[n++] = *c;
    }
  }
  return true;
}
