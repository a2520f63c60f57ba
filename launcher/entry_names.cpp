#include "launcher/entry_names.h"

#include <cstddef>

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (also COM¹²³ and LPT¹²³, which Windows treats alike),
// alone or before an extension.
bool is_device_name(const wchar_t* component, size_t length) {
  size_t stem = 0;
  while (stem < length && component[stem] != L'.') ++stem;
  wchar_t s[4] = {};
  if (stem != 3 && stem != 4) return false;
  for (size_t i = 0; i < 3; ++i) s[i] = upper(component[i]);
  auto is = [&s](const wchar_t* word) { return s[0] == word[0] && s[1] == word[1] && s[2] == word[2]; };
  if (stem == 3) return is(L"CON") || is(L"PRN") || is(L"AUX") || is(L"NUL");
  wchar_t digit = component[3];
  bool numbered = (digit >= L'1' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
  return numbered && (is(L"COM") || is(L"LPT"));
}

bool is_safe_component(const wchar_t* component, size_t length) {
  if (length == 0) return false;
  wchar_t last = component[length - 1];
  if (last == L'.' || last == L' ') return false;  // covers "." and ".."
  return !is_device_name(component, length);
}

}  // namespace

bool is_safe_entry_name(const wchar_t* name) {
  if (name[0] == L'\0' || is_separator(name[0])) return false;
  size_t start = 0;
  for (size_t i = 0;; ++i) {
    wchar_t c = name[i];
    if (c == L':') return false;
    if (c == L'\0' || is_separator(c)) {
      if (!is_safe_component(name + start, i - start)) return false;
      if (c == L'\0') return true;
      start = i + 1;
    }
  }
}
