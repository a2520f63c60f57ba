/*
 * Appends one argument, quoting it only when it is empty or holds a space, tab, newline, vertical
 * tab or quote; try_quote_argument rolls the line back after any failed append.
 */
#include "roles/quote.h"

namespace {

bool needs_quotes(const wchar_t* a) {
  if (*a == L'\0') return true;
  for (; *a != L'\0'; ++a) {
    if (*a == L' ' || *a == L'\t' || *a == L'\n' || *a == L'\v' || *a == L'"') return true;
  }
  return false;
}

bool append_quoted(wide_span& line, const wchar_t* a) {
  if (!needs_quotes(a)) {
    for (; *a != L'\0'; ++a) {
      if (!line.try_append(*a)) return false;
    }
    return true;
  }
  if (!line.try_append(L'"')) return false;
  for (;;) {
    size_t backslashes = 0;
    while (*a == L'\\') ++backslashes, ++a;
    if (*a == L'\0') {
      // Doubled, so that the closing quote stays a quote.
      for (size_t i = 0; i < 2 * backslashes; ++i) {
        if (!line.try_append(L'\\')) return false;
      }
      break;
    }
    // Before a quote, n backslashes become 2n+1 so the quote stays literal: a\"b gives a\\\"b.
    // Backslashes before any other character are copied as they are.
    size_t count = *a == L'"' ? 2 * backslashes + 1 : backslashes;
    for (size_t i = 0; i < count; ++i) {
      if (!line.try_append(L'\\')) return false;
    }
    if (!line.try_append(*a++)) return false;
  }
  return line.try_append(L'"');
}

}  // namespace

bool try_quote_argument(wide_span& line, const wchar_t* argument) {
  size_t start = line.length;
  if (append_quoted(line, argument)) return true;
  line.truncate(start);
  return false;
}
