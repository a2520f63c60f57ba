#include "roles/command_line.h"

#include <cstdlib>

#include "platform/platform.h"
#include "platform/wide_buffer.h"

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

wchar_t** split_command_line_arguments(const wchar_t* line, int* count) {
  size_t length = wide_length(line);
  // At most one argument per two characters (an argument and a blank), plus one; the
  // text never grows, so one character per input character (and terminators) suffices.
  size_t max_arguments = length / 2 + 2;
  auto** arguments = static_cast<wchar_t**>(std::malloc(max_arguments * sizeof(wchar_t*)));
  auto* text = static_cast<wchar_t*>(std::malloc((length + max_arguments + 1) * sizeof(wchar_t)));
  if (arguments == nullptr || text == nullptr) abort_process();
  int n = 0;
  const wchar_t* s = line;
  wchar_t* d = text;

  if (*s != L'\0') {
    arguments[n++] = d;
    if (*s == L'"') {
      for (++s; *s != L'\0' && *s != L'"'; ++s) *d++ = *s;
      if (*s == L'"') ++s;
    } else {
      for (; *s != L'\0' && !is_blank(*s); ++s) *d++ = *s;
    }
    *d++ = L'\0';
  }

  for (;;) {
    while (is_blank(*s)) ++s;
    if (*s == L'\0') break;
    arguments[n++] = d;
    int quotes = 0;       // inside quotes when odd (tracking runs of quotes, below)
    size_t backslashes = 0;
    for (;;) {
      wchar_t c = *s;
      if (c == L'\0' || (is_blank(c) && quotes == 0)) break;
      if (c == L'\\') {
        *d++ = c;
        ++backslashes;
        ++s;
      } else if (c == L'"') {
        if (backslashes % 2 == 0) {
          d -= backslashes / 2;  // 2n backslashes and a quote: n backslashes, the quote is syntax
          ++quotes;
        } else {
          d -= backslashes / 2 + 1;  // 2n+1 backslashes and a quote: n backslashes and a quote
          *d++ = L'"';
        }
        ++s;
        backslashes = 0;
        // A run of quotes: every third one is a literal quote.
        while (*s == L'"') {
          if (++quotes == 3) {
            *d++ = L'"';
            quotes = 0;
          }
          ++s;
        }
        if (quotes == 2) quotes = 0;
      } else {
        *d++ = c;
        backslashes = 0;
        ++s;
      }
    }
    *d++ = L'\0';
  }
  *count = n;
  return arguments;
}
