/*
 * Checks archive entry names against what a Windows file system can hold, and finds names that
 * would meet there because Windows compares names case-insensitively. entry_name_problem checks
 * the total length first, then splits the name on kSeparator and runs component_problem on each
 * component, returning the first message found or an empty string. fold_case maps each UTF-16 unit
 * through upcase, a table of ranges and offsets. name_collisions uses folded names to keep a set
 * of files and a set of folder prefixes, each mapped to the first original spelling that produced
 * it.
 */
#include "tools/names.h"

#include <cstdio>

#include "payload/format.h"

namespace onefile {
namespace {

// Only ASCII a to z change: 'a' (0x61) minus 32 gives 'A' (0x41).
char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Windows reserves these device names in every folder, with any extension after them
// ("nul.txt", "com1.tar.gz") and with spaces before the extension ("nul .txt").
bool is_reserved_device_name(std::u16string_view component) {
  // The stem ends at the first dot, so "com1.tar.gz" gives "com1"; trailing spaces are removed, so
  // "NUL .txt" gives "NUL".
  std::u16string_view stem = component.substr(0, component.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
  std::u16string upper;
  for (char16_t c : stem) upper += ascii_upper(c);
  if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL") return true;
  // Exactly four units are required, so "COM" and "COM10" are not reserved.
  if (upper.size() == 4 && (upper.compare(0, 3, u"COM") == 0 || upper.compare(0, 3, u"LPT") == 0)) {
    char16_t digit = upper[3];
    // The superscript digits count too: Windows treats them as 1, 2 and 3.
    return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
  }
  return false;
}

// Printable ASCII is shown quoted and anything else as U+ with four hex digits; a tab, for
// example, gives U+0009.
std::string describe_unit(char16_t c) {
  char buffer[32];
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(buffer, sizeof buffer, "'%c'", static_cast<char>(c));
  } else {
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  }
  return buffer;
}

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Each unit is folded on its own, so surrogate halves and any unit outside these ranges come back
// unchanged. For example, é (0xE9) minus 0x20 gives É (0xC9), and ł (0x142), which is even in
// 0x139 to 0x148, minus 1 gives Ł (0x141).
char16_t upcase(char16_t c) {
  auto in = [c](unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  auto minus = [c](unsigned k) { return static_cast<char16_t>(c - k); };
  // Within paired ranges the lowercase letter sits at either an odd or an even code point, and
  // parity selects which of the two is shifted down.
  bool odd = (c & 1) != 0;
  if (c < 0x80) return ascii_upper(c);
  // 0xF7 is excluded so the division sign stays as it is.
  if (in(0xE0, 0xFE) && c != 0xF7) return minus(0x20);
  if (c == 0xFF) return 0x178;
  // Latin Extended-A: pairs of upper (first) and lower (second) case.
  if ((in(0x100, 0x12F) || in(0x132, 0x137) || in(0x14A, 0x177)) && odd) return minus(1);
  if ((in(0x139, 0x148) || in(0x179, 0x17E)) && !odd) return minus(1);
  // Greek.
  if (in(0x3B1, 0x3C1) || in(0x3C3, 0x3CB)) return minus(0x20);
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c == 0x3AC) return 0x386;
  if (in(0x3AD, 0x3AF)) return minus(0x25);
  if (c == 0x3CC) return 0x38C;
  if (in(0x3CD, 0x3CE)) return minus(0x3F);
  // Cyrillic.
  if (in(0x430, 0x44F)) return minus(0x20);
  // For example, ё (0x451) minus 0x50 gives Ё (0x401).
  if (in(0x450, 0x45F)) return minus(0x50);
  if ((in(0x460, 0x481) || in(0x48A, 0x4BF) || in(0x4D0, 0x52F)) && odd) return minus(1);
  if (in(0x4C1, 0x4CE) && !odd) return minus(1);
  if (c == 0x4CF) return 0x4C0;
  // Armenian.
  if (in(0x561, 0x586)) return minus(0x30);
  // Latin Extended Additional.
  if ((in(0x1E00, 0x1E95) || in(0x1EA0, 0x1EFF)) && odd) return minus(1);
  // Roman numerals, circled letters, fullwidth letters.
  if (in(0x2170, 0x217F)) return minus(0x10);
  if (in(0x24D0, 0x24E9)) return minus(0x1A);
  if (in(0xFF41, 0xFF5A)) return minus(0x20);
  return c;
}

}  // namespace

// Returns an empty string for an acceptable component, and otherwise the message for the first
// problem found, scanning units from left to right.
std::string component_problem(std::u16string_view component) {
  if (component.empty()) return "empty path component";
  if (component == u"." || component == u"..") return "'.' and '..' cannot be names";
  for (size_t i = 0; i < component.size(); ++i) {
    char16_t c = component[i];
    if (c < 0x20) return "control character " + describe_unit(c) + " is not allowed in Windows file names";
    if (c == u'\\') return "'\\' is a folder separator on Windows and cannot be part of a name";
    if (std::u16string_view(u"<>:\"/|?*").find(c) != std::u16string_view::npos) {
      return "character " + describe_unit(c) + " is not allowed in Windows file names";
    }
    // A valid surrogate pair is accepted as a unit pair, and the index skips its low half.
    if (is_high_surrogate(c) && i + 1 < component.size() && is_low_surrogate(component[i + 1])) {
      ++i;
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      return "unpaired surrogate " + describe_unit(c);
    }
  }
  // This check comes after the loop, so a bad character is reported before a trailing dot or
  // space; the component is known to be non-empty here.
  if (component.back() == u'.' || component.back() == u' ') {
    return "Windows drops a dot or space at the end of a name";
  }
  if (is_reserved_device_name(component)) return "reserved device name on Windows";
  return {};
}

std::string entry_name_problem(std::u16string_view name) {
  // The +1 counts the terminator the launcher stores, so names of up to kEntryNameCapacity - 1
  // units pass.
  if (name.size() + 1 > kEntryNameCapacity) {
    return "name is " + std::to_string(name.size()) + " UTF-16 units long, more than the " +
           std::to_string(kEntryNameCapacity - 1) + " the launcher takes";
  }
  size_t start = 0;
  for (;;) {
    // When no separator remains, substr with npos takes the rest as the last component. Leading,
    // doubled or trailing separators produce empty components, which component_problem refuses.
    size_t end = name.find(kSeparator, start);
    std::string problem =
        component_problem(name.substr(start, end == std::u16string_view::npos ? end : end - start));
    if (!problem.empty()) return problem;
    if (end == std::u16string_view::npos) return {};
    start = end + 1;
  }
}

std::u16string fold_case(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = upcase(c);
  return out;
}

// Returns the original spelling of an earlier name that clashes, or nullopt after recording the
// name. It clashes if its folded form is already a file, is already a folder, or has a prefix that
// is already a file; a clashing name is not recorded.
std::optional<std::u16string> name_collisions::add(std::u16string_view name) {
  std::u16string folded = fold_case(name);
  if (auto it = files_.find(folded); it != files_.end()) return it->second;
  if (auto it = folders_.find(folded); it != folders_.end()) return it->second;
  for (size_t end = folded.find(kSeparator); end != std::u16string::npos;
       end = folded.find(kSeparator, end + 1)) {
    if (auto it = files_.find(folded.substr(0, end)); it != files_.end()) return it->second;
  }
  // emplace leaves existing keys alone, so each folder keeps the spelling of the first name that
  // created it, and later names inside the same folder, in any case, are accepted.
  files_.emplace(folded, name);
  for (size_t end = folded.find(kSeparator); end != std::u16string::npos;
       end = folded.find(kSeparator, end + 1)) {
    folders_.emplace(folded.substr(0, end), name);
  }
  return std::nullopt;
}

}  // namespace onefile
