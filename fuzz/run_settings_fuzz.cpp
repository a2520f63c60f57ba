// Run mode's settings as the built-in main module reads them (runner/settings.cpp, plain
// code built here for the host as it is), then used as the module uses them: the program's
// command line, its variables and PATH (runner/command.cpp). The input is the settings
// entry's bytes, UTF-16LE (an odd last byte is dropped, as the module refuses odd sizes),
// in an allocation of exactly that size, so that AddressSanitizer sees any read past it.
// Settings it accepts:
// - every string they hand out ends inside the text; the program is not empty; workdir and
//   subsystem are values the format knows; every variable has a name before its '=';
// - end with the empty key, so the same text one unit shorter is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "runner/command.h"
#include "runner/run_settings.h"
#include "runner/settings.h"

namespace {

const wchar_t* text_begin;
const wchar_t* text_end;

// The string's length, ending the run when it does not end inside the text.
size_t checked_length(const wchar_t* s) {
  if (s < text_begin || s >= text_end) abort();
  const wchar_t* at = s;
  while (at < text_end && *at != L'\0') ++at;
  if (at == text_end) abort();
  return static_cast<size_t>(at - s);
}

void check_list(const wchar_t* const* list, size_t count) {
  for (size_t i = 0; i < count; ++i) checked_length(list[i]);
}

// A short form as Windows makes one: no ';' in it.
uint32_t short_form(const wchar_t* path, wchar_t* buffer, uint32_t capacity) {
  size_t n = wide_length(path);
  if (n + 1 > capacity) return static_cast<uint32_t>(n + 1);
  for (size_t i = 0; i <= n; ++i) buffer[i] = path[i] == L';' ? L'_' : path[i];
  return static_cast<uint32_t>(n);
}

constexpr size_t kCapacity = 32767;
wchar_t line[kCapacity], name[kCapacity], value[kCapacity], path[kCapacity];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t units = size / 2;
  std::unique_ptr<wchar_t[]> text(new wchar_t[units]);
  for (size_t i = 0; i < units; ++i) text[i] = static_cast<wchar_t>(data[2 * i] | data[2 * i + 1] << 8);
  text_begin = text.get();
  text_end = text.get() + units;

  run_settings settings;
  if (!parse_run_settings(text.get(), units, &settings)) {
    if (settings.program != nullptr || settings.args != nullptr || settings.env != nullptr) abort();
    return 0;
  }
  if (checked_length(settings.program) == 0) abort();
  checked_length(settings.workdir);
  checked_length(settings.subsystem);
  if (!wide_is(settings.workdir, kRunWorkdirInherit) && !wide_is(settings.workdir, kRunWorkdirProgram)) abort();
  if (!wide_is(settings.subsystem, kRunSubsystemConsole) && !wide_is(settings.subsystem, kRunSubsystemWindows)) abort();
  check_list(settings.args, settings.arg_count);
  check_list(settings.path, settings.path_count);
  check_list(settings.env, settings.env_count);
  for (size_t i = 0; i < settings.env_count; ++i) {
    const wchar_t* entry = settings.env[i];
    if (entry[0] == L'=') abort();
    size_t length = checked_length(entry), equals = 0;
    while (equals < length && entry[equals] != L'=') ++equals;
    if (equals == length) abort();
  }

  // What the module does with them, into buffers of the module's sizes.
  const wchar_t* unpack_dir = L"C:\\Users\\me\\AppData\\Local\\Temp\\onefile_1_2_3";
  for (size_t i = 0; i < settings.env_count; ++i) {
    wide_span n{name, kCapacity, 0}, v{value, kCapacity, 0};
    split_variable(settings.env[i], unpack_dir, n, v);
  }
  wide_span command{line, kCapacity, 0};
  build_program_command_line(command, L"C:\\u\\program.exe", settings, unpack_dir, L"a \"b\"\\");
  // PATH, also from a temporary folder whose name holds PATH's separator.
  for (const wchar_t* dir : {unpack_dir, L"C:\\Te;mp\\onefile_1_2_3"}) {
    wide_span new_path{path, kCapacity, 0}, refused{name, kCapacity, 0};
    if (!build_path(new_path, settings, dir, L"C:\\Windows\\system32;C:\\Windows", short_form, refused) &&
        refused.length > 0) {
      abort();  // the fake's short forms have no ';'
    }
  }

  release_run_settings(&settings);
  run_settings shorter;
  if (parse_run_settings(text.get(), units - 1, &shorter)) abort();
  return 0;
}
