/*
 * Applies the shared entry-name rule. check_entry_name splits a name at each '\' and hands every
 * component to check_name_component, then shifts the reported offset into the whole name.
 * Components are refused for length, dots, characters, surrogates, a trailing dot or space, then
 * device names, and the first fault found is the one reported. ASCII words are compared
 * case-insensitively through spells, which is also used by is_device_name and can_be_main_module.
 */
#include "payload/entry_name.h"

#include "payload/format.h"

namespace {

constexpr char16_t kSeparator = u'\\';

char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// '\' is not in this list; it is checked before, so it gets its own fault.
bool is_forbidden(char16_t c) {
  for (const char16_t* p = u"<>:\"/|?*"; *p != 0; ++p) {
    if (c == *p) return true;
  }
  return false;
}

// Whether `units` (length `length`) spells `word` (upper-case ASCII) in any case.
bool spells(const char16_t* units, size_t length, const char* word) {
  size_t i = 0;
  for (; word[i] != 0; ++i) {
    if (i == length || ascii_upper(units[i]) != static_cast<char16_t>(word[i])) return false;
  }
  return i == length;
}

// The digits 0-9 and the Latin-1 superscripts one, two and three; superscript four is no port.
bool is_port_digit(char16_t c) { return (c >= u'0' && c <= u'9') || c == 0x00B9 || c == 0x00B2 || c == 0x00B3; }

entry_name_verdict fault(entry_name_fault kind, size_t at) { return {kind, at}; }

}  // namespace

bool is_device_name(const char16_t* units, size_t length) {
  size_t stem = 0;
  while (stem < length && units[stem] != u'.') ++stem;
  while (stem > 0 && (units[stem - 1] == u' ' || units[stem - 1] == u'.')) --stem;
  // For "con  . .txt", the stem first stops at the dot at index 5, then loses two spaces and is 3,
  // "con".
  switch (stem) {
    case 3:
      return spells(units, 3, "CON") || spells(units, 3, "PRN") || spells(units, 3, "AUX") ||
             spells(units, 3, "NUL");
    case 4:
      // Only three units are spelled and the fourth must be a port digit; "COM10" has stem 5 and
      // is not a device.
      return (spells(units, 3, "COM") || spells(units, 3, "LPT")) && is_port_digit(units[3]);
    case 6:
      return spells(units, 6, "CONIN$");
    case 7:
      return spells(units, 7, "CONOUT$");
    default:
      return false;
  }
}

entry_name_verdict check_name_component(const char16_t* units, size_t length) {
  if (length == 0) return fault(entry_name_fault::empty_component, 0);
  if (length > kNameComponentCapacity) return fault(entry_name_fault::component_too_long, 0);
  // Only "." and ".." exactly; "..." falls to the trailing-dot check, and "...x" is accepted.
  if (units[0] == u'.' && (length == 1 || (length == 2 && units[1] == u'.'))) {
    return fault(entry_name_fault::dot_component, 0);
  }
  for (size_t i = 0; i < length; ++i) {
    char16_t c = units[i];
    if (c < 0x20) return fault(entry_name_fault::control_character, i);
    if (c == kSeparator) return fault(entry_name_fault::separator_in_name, i);
    if (is_forbidden(c)) return fault(entry_name_fault::forbidden_character, i);
    // A high surrogate followed by a low one is one character, and both units are skipped. Any
    // other surrogate is unpaired, so a low surrogate followed by a high one fails at 0.
    if (is_high_surrogate(c) && i + 1 < length && is_low_surrogate(units[i + 1])) {
      ++i;
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      return fault(entry_name_fault::unpaired_surrogate, i);
    }
  }
  // This check comes after the character loop, so a name with both a bad character and a trailing
  // dot reports the character.
  char16_t last = units[length - 1];
  if (last == u'.' || last == u' ') return fault(entry_name_fault::trailing_dot_or_space, length - 1);
  if (is_device_name(units, length)) return fault(entry_name_fault::device_name, 0);
  return {};
}

entry_name_verdict check_entry_name(const char16_t* units, size_t length) {
  // The capacity counts the terminator: kEntryNameCapacity - 1 units pass, and one more is too
  // long.
  if (length + 1 > kEntryNameCapacity) return fault(entry_name_fault::too_long, 0);
  size_t start = 0;
  // Runs one past the end, so i == length closes the last component; "a\" thus reports an empty
  // component at 2.
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && units[i] != kSeparator) continue;
    entry_name_verdict verdict = check_name_component(units + start, i - start);
    if (verdict.fault != entry_name_fault::none) {
      // The component's offset becomes an offset into the whole name; "x\Com1.log" reports 2.
      verdict.at += start;
      return verdict;
    }
    start = i + 1;
  }
  return {};
}

bool can_be_main_module(const char16_t* units, size_t length) {
  // A component of its own: "x\.dll" is a hidden file, no library name.
  if (length < 5 || units[length - 5] == kSeparator) return false;
  return spells(units + length - 4, 4, ".DLL");
}
