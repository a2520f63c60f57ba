/*
 * Parses a settings block of NUL-terminated UTF-16 strings into run_settings: a magic string, then
 * key/value pairs ending with an empty key, with the program key required first. The cursor walks
 * the strings, read_settings checks each key and value, and every result points into the caller's
 * text; on any failure parse_run_settings frees the lists and leaves settings empty.
 */
#include "runner/settings.h"

#include <cstdlib>

#include "runner/run_settings.h"

// Compares unit by unit, widening each byte as unsigned so bytes above 127 are not sign-extended;
// both strings must end together, so L"ab" against "abc" is false.
bool wide_is(const wchar_t* wide, const char* ascii) {
  while (*ascii != '\0' && *wide == static_cast<wchar_t>(static_cast<unsigned char>(*ascii))) ++wide, ++ascii;
  return *ascii == '\0' && *wide == L'\0';
}

namespace {

// The strings of the settings, one after another; every one must end inside the text.
struct cursor {
  const wchar_t* at;
  const wchar_t* end;

  bool next(const wchar_t** string) {
    const wchar_t* start = at;
    while (at < end && *at != L'\0') ++at;
    // A string whose NUL would lie at or beyond end fails, which keeps every returned string
    // inside the text.
    if (at == end) return false;
    ++at;
    *string = start;
    return true;
  }
};

bool add(const wchar_t*** list, size_t* count, const wchar_t* value) {
  // Grows by one entry per call; when realloc fails the old block stays in *list, so
  // release_run_settings still frees it.
  auto grown = static_cast<const wchar_t**>(std::realloc(*list, (*count + 1) * sizeof(const wchar_t*)));
  if (grown == nullptr) return false;
  grown[(*count)++] = value;
  *list = grown;
  return true;
}

bool set_once(const wchar_t** field, const wchar_t* value) {
  if (*field != nullptr) return false;
  *field = value;
  return true;
}

// NAME=VALUE with a name before the first '=', where Windows ends a variable's name (the
// module splits it there).
bool is_variable(const wchar_t* value) {
  if (*value == L'\0' || *value == L'=') return false;
  while (*value != L'\0' && *value != L'=') ++value;
  return *value == L'=';
}

bool read_settings(const wchar_t* text, size_t units, run_settings* settings) {
  cursor c{text, text + units};
  const wchar_t* magic;
  if (!c.next(&magic) || !wide_is(magic, kRunSettingsMagic)) return false;
  // first is true only for the first pair, so the check below rejects both a first key other than
  // the program and a program key later on.
  for (bool first = true;; first = false) {
    const wchar_t* key;
    if (!c.next(&key)) return false;
    if (*key == L'\0') break;
    const wchar_t* value;
    if (!c.next(&value)) return false;
    bool is_program = wide_is(key, kRunKeyProgram);
    if (first != is_program) return false;
    bool ok;
    if (is_program) {
      ok = *value != L'\0' && set_once(&settings->program, value);
    } else if (wide_is(key, kRunKeyArg)) {
      ok = add(&settings->args, &settings->arg_count, value);
    } else if (wide_is(key, kRunKeyEnv)) {
      ok = is_variable(value) && add(&settings->env, &settings->env_count, value);
    } else if (wide_is(key, kRunKeyPath)) {
      ok = add(&settings->path, &settings->path_count, value);
    } else if (wide_is(key, kRunKeyWorkdir)) {
      ok = (wide_is(value, kRunWorkdirInherit) || wide_is(value, kRunWorkdirProgram)) &&
           set_once(&settings->workdir, value);
    } else if (wide_is(key, kRunKeySubsystem)) {
      ok = (wide_is(value, kRunSubsystemConsole) || wide_is(value, kRunSubsystemWindows)) &&
           set_once(&settings->subsystem, value);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  // Nothing may follow the empty closing key, and program, workdir and subsystem must each have
  // been set.
  return c.at == c.end && settings->program != nullptr && settings->workdir != nullptr &&
         settings->subsystem != nullptr;
}

}  // namespace

bool parse_run_settings(const wchar_t* text, size_t units, run_settings* settings) {
  *settings = run_settings{};
  if (read_settings(text, units, settings)) return true;
  // Frees any lists built before the failure.
  release_run_settings(settings);
  return false;
}

void release_run_settings(run_settings* settings) {
  std::free(settings->args);
  std::free(settings->env);
  std::free(settings->path);
  *settings = run_settings{};
}
