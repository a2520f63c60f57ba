/*
 * Skips the program name and the blanks after it, returning a pointer into the same line.
 */
#include "roles/command_line.h"

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

const wchar_t* arguments_after_program_name(const wchar_t* line) {
  const wchar_t* s = line;
  if (*s == L'"') {
    for (++s; *s != L'\0' && *s != L'"'; ++s) {
    }
    // An unclosed quote leaves s at the NUL, so the result is empty.
    if (*s == L'"') ++s;
  } else {
    while (*s != L'\0' && !is_blank(*s)) ++s;
  }
  while (is_blank(*s)) ++s;
  return s;
}
