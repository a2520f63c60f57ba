// The launcher's template expander (templates/expand.cpp, plain code built here for the
// host) over a Windows of the input's making: the environment, the temporary folder, the
// shell's folders, the executable's names and the build's texts all come from the input,
// and so does the size of the buffer it expands into (allocated to exactly that size, so
// that AddressSanitizer sees any write past it). Ending the process (a value that does not
// fit, no program name) is one of its answers; the checks below hold for the others:
// - true means a terminated path that fits the buffer;
// - a template without braces expands to itself, exactly when it fits;
// - expanding the same template again in the same environment (as the launcher's child
//   does, with the run values the first expansion fixed there) gives the same answer and
//   the same path, although the clock and the counter moved on;
// - the template-start replacement changes nothing in a template that does not begin with
//   a folder variable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/utf16_fields.h"
#include "payload/embedded.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"
#include "templates/expand.h"

namespace {

struct process_ended {};

// What the fake Windows answers; set afresh from each input.
struct fake_windows {
  std::map<std::string, std::wstring> environment;
  std::optional<std::wstring> temp_path;  // GetTempPathW's answer; none: the call fails
  std::optional<std::wstring> argv0;
  std::optional<std::wstring> module_name;
  std::optional<std::wstring> final_path;
  std::optional<std::wstring> profile;
  std::optional<std::wstring> local_app_data;
  std::wstring texts[static_cast<size_t>(build_text::count)];
  unsigned directories = 0;  // bit 0: USERPROFILE's value is a folder; bit 1: LOCALAPPDATA's
  int64_t clock = 0;
  std::vector<wchar_t*> handed_out;  // get_env's copies, freed after each input
};

fake_windows fake;

void copy_into(wchar_t* buffer, const std::wstring& text) {
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

}  // namespace

[[noreturn]] void abort_process() { throw process_ended{}; }

wchar_t* get_env(const char* name) {
  auto found = fake.environment.find(name);
  if (found == fake.environment.end() || found->second.empty()) return nullptr;
  wchar_t* copy = static_cast<wchar_t*>(std::malloc((found->second.size() + 1) * sizeof(wchar_t)));
  copy_into(copy, found->second);
  fake.handed_out.push_back(copy);
  return copy;
}

void set_env(const char* name, const wchar_t* value) { fake.environment[name] = value; }
void unset_env(const char* name) { fake.environment.erase(name); }

bool is_wide_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

int compare_ignore_case(const wchar_t* a, const wchar_t* b) {
  auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; };
  for (;; ++a, ++b) {
    wchar_t x = fold(*a), y = fold(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == L'\0') return 0;
  }
}

const wchar_t* runtime_argv0() { return fake.argv0 ? fake.argv0->c_str() : nullptr; }
uint32_t current_process_id() { return 4242; }
int64_t system_time_100ns() { return fake.clock += 1234567; }
int64_t performance_counter() { return fake.clock += 7654321; }

// GetTempPathW: the length without the terminator when it fits, else the size it needs.
uint32_t temp_directory(wchar_t* buffer, uint32_t capacity) {
  if (!fake.temp_path) return 0;
  if (fake.temp_path->size() + 1 > capacity) return static_cast<uint32_t>(fake.temp_path->size() + 1);
  copy_into(buffer, *fake.temp_path);
  return static_cast<uint32_t>(fake.temp_path->size());
}

namespace {
bool shell_folder(const std::optional<std::wstring>& folder, wchar_t* buffer) {
  if (!folder || folder->size() >= kMaxPath) return false;
  copy_into(buffer, *folder);
  return true;
}
}  // namespace

bool profile_folder(wchar_t* buffer) { return shell_folder(fake.profile, buffer); }
bool local_app_data_folder(wchar_t* buffer) { return shell_folder(fake.local_app_data, buffer); }

// GetModuleFileNameW: a name that does not fit is cut to the buffer and its full size returned.
uint32_t own_module_file_name(wchar_t* buffer, uint32_t capacity) {
  if (!fake.module_name || capacity == 0) return 0;
  size_t n = fake.module_name->size();
  if (n + 1 > capacity) {
    std::memcpy(buffer, fake.module_name->c_str(), (capacity - 1) * sizeof(wchar_t));
    buffer[capacity - 1] = L'\0';
    return capacity;
  }
  copy_into(buffer, *fake.module_name);
  return static_cast<uint32_t>(n);
}

// GetFinalPathNameByHandleW: the length when it fits, else the size it needs.
uint32_t final_path_name(const wchar_t*, wchar_t* buffer, uint32_t capacity) {
  if (!fake.final_path) return 0;
  if (fake.final_path->size() + 1 > capacity) return static_cast<uint32_t>(fake.final_path->size() + 1);
  copy_into(buffer, *fake.final_path);
  return static_cast<uint32_t>(fake.final_path->size());
}

path_kind kind_of_path(const wchar_t* path, uint64_t*, int64_t*) {
  auto is = [path](const char* variable, unsigned bit) {
    auto found = fake.environment.find(variable);
    return (fake.directories & bit) != 0 && found != fake.environment.end() && found->second == path;
  };
  return is("USERPROFILE", 1) || is("LOCALAPPDATA", 2) ? path_kind::directory : path_kind::missing;
}

const wchar_t* embedded_text(build_text which) { return fake.texts[static_cast<size_t>(which)].c_str(); }

namespace {

// Fields of UTF-16LE units separated by U+0000, in this order; a missing field is an
// unset variable or a call that fails.
enum field : size_t {
  kTemplate,
  kSizes,  // unit 0: the buffer's capacity; unit 1: the folder bits; unit 2: which start to use
  kTempPath,
  kTmp,
  kTemp,
  kUserProfile,
  kLocalAppData,
  kArgv0,
  kModuleName,
  kFinalPath,
  kProfile,
  kLocalAppDataFolder,
  kParent,
  kRandom,
  kStart,
  kTimeUs,
  kTemplateStart,
  kFirstText,
};

struct expansion {
  bool ended = false;
  bool ok = false;
  std::wstring path;
};

expansion expand(const std::wstring& path_template, size_t capacity) {
  expansion result;
  std::vector<wchar_t> output(capacity);
  try {
    result.ok = expand_path_template(output.data(), path_template.c_str(), capacity);
  } catch (const process_ended&) {
    result.ended = true;
    return result;
  }
  if (result.ok) {
    size_t length = 0;
    while (length < capacity && output[length] != L'\0') ++length;
    if (length == capacity) abort();  // true, yet no terminator inside the buffer
    result.path.assign(output.data(), length);
  }
  return result;
}

bool begins_with_folder_variable(const std::wstring& path_template) {
  for (const wchar_t* name : {L"{TEMP}", L"{HOME}", L"{CACHE_DIR}", L"{PROGRAM_DIR}"}) {
    size_t n = std::wcslen(name);
    if (path_template.size() >= n && compare_ignore_case(path_template.substr(0, n).c_str(), name) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::wstring> fields = utf16_fields<std::wstring>(data, size);
  auto has = [&](size_t f) { return f < fields.size(); };
  auto optional_field = [&](size_t f) { return has(f) ? std::optional<std::wstring>(fields[f]) : std::nullopt; };

  fake = fake_windows{};
  const std::wstring& path_template = fields[kTemplate];
  std::wstring sizes = has(kSizes) ? fields[kSizes] : L"";
  size_t capacity = sizes.empty() ? 4097 : 1 + static_cast<size_t>(sizes[0]) % 5000;
  fake.directories = sizes.size() > 1 ? static_cast<unsigned>(sizes[1]) : 0;
  fake.temp_path = optional_field(kTempPath);
  static const std::pair<field, const char*> variables[] = {
      {kTmp, "TMP"},
      {kTemp, "TEMP"},
      {kUserProfile, "USERPROFILE"},
      {kLocalAppData, "LOCALAPPDATA"},
      {kParent, "VELTRA_ONEFILE_PARENT"},
      {kRandom, "VELTRA_ONEFILE_RANDOM"},
      {kStart, "VELTRA_ONEFILE_START"},
      {kTimeUs, "VELTRA_ONEFILE_TIME_US"},
  };
  for (const auto& [f, name] : variables) {
    if (has(f)) fake.environment[name] = fields[f];
  }
  fake.argv0 = optional_field(kArgv0);
  fake.module_name = optional_field(kModuleName);
  fake.final_path = optional_field(kFinalPath);
  fake.profile = optional_field(kProfile);
  fake.local_app_data = optional_field(kLocalAppDataFolder);
  for (size_t t = 0; t < static_cast<size_t>(build_text::count); ++t) {
    if (has(kFirstText + t)) fake.texts[t] = fields[kFirstText + t];
  }
  std::wstring start = has(kTemplateStart) ? fields[kTemplateStart] : L"";
  bool use_start = sizes.size() > 2 && (sizes[2] & 1) != 0;
  replace_template_start(use_start ? start.c_str() : nullptr);

  expansion first = expand(path_template, capacity);
  if (!first.ended && path_template.find_first_of(L"{") == std::wstring::npos) {
    // No variable: the template itself, exactly when it fits.
    bool fits = path_template.size() < capacity;
    if (first.ok != fits || (fits && first.path != path_template)) abort();
  }
  // The child's expansion: the same environment, the run values now fixed in it.
  expansion second = expand(path_template, capacity);
  if (first.ended != second.ended || first.ok != second.ok || first.path != second.path) abort();

  if (use_start && !begins_with_folder_variable(path_template)) {
    replace_template_start(nullptr);
    expansion plain = expand(path_template, capacity);
    if (plain.ended != first.ended || plain.ok != first.ok || plain.path != first.path) abort();
  }
  replace_template_start(nullptr);
  for (wchar_t* copy : fake.handed_out) std::free(copy);
  fake.handed_out.clear();
  return 0;
}
