// Path templates: text with variable names in braces ("{TEMP}\onefile_{PID}"), expanded
// into a caller's buffer. The per-run values {TIME}, {TIME_US} and {RANDOM} are fixed in
// the environment the first time they are expanded, so a child process (which inherits
// the environment) expands the same template to the same path.
#pragma once

#include <cstddef>
#include <cstdint>

// Expands `path_template` into `output` (capacity in characters, terminator included).
// False for an unknown variable, no room for a literal character, or a shell folder that
// cannot be found; the output then holds what was produced so far. A variable's value
// that does not fit ends the process (abort).
bool expand_path_template(wchar_t* output, const wchar_t* path_template, size_t capacity);

// From now on a template that begins with a folder variable ({TEMP}, {HOME},
// {CACHE_DIR}, {PROGRAM_DIR}) begins with `folder` instead (trailing backslashes
// dropped, as those variables' own values are). Null: as the template says. The caller
// keeps `folder` alive.
void replace_template_start(const wchar_t* folder);

// Whether the template's expansion lies in a folder of the user's own: it begins with
// {TEMP}, {CACHE_DIR} or {HOME} (in any case), and no folder replaces that start
// (replace_template_start). {PROGRAM_DIR}, a drive, a share and a replaced start are
// folders that every user's runs may share.
bool template_root_is_per_user(const wchar_t* path_template);

// Whether the template names none of {PID}, {TIME}, {TIME_US}, {RANDOM} (in any case): it
// then expands to the same path on every run, which the launcher keeps as a cache.
bool template_is_cached(const wchar_t* path_template);

// The 11 base64url characters that {RANDOM} derives from a (non-zero) seed.
struct random_text {
  wchar_t text[12];
};
random_text random_text_from_seed(uint32_t seed);
