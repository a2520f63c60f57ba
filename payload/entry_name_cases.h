// The table of entry names that both sides' unit tests run: the shared rule on the
// builder's host and under Wine, and the launcher's own wrapper around it.
#pragma once

#include <cstddef>

#include "payload/entry_name.h"

struct entry_name_case {
  const char16_t* name;
  entry_name_fault fault;
  size_t at;  // where the fault is reported
};

namespace entry_name_table {
using F = entry_name_fault;

inline constexpr entry_name_case kEntryNameCases[] = {
    {u"app.dll", F::none, 0},
    {u"a\\b\\c.dat", F::none, 0},
    {u"lib\\.hidden", F::none, 0},
    {u".config\\x", F::none, 0},
    {u"...x", F::none, 0},
    {u"d\u00e9j\u00e0 vu.txt", F::none, 0},
    {u"\U0001D11E.txt", F::none, 0},  // a surrogate pair
    {u"CONSOLE.txt", F::none, 0},
    {u"CONIN", F::none, 0},
    {u"COM10", F::none, 0},
    {u"LPT", F::none, 0},
    {u"COM\u2074", F::none, 0},  // superscript four: not a port
    {u"xnul.txt", F::none, 0},
    {u"nul_.txt", F::none, 0},
    {u" nul.txt", F::none, 0},  // a leading space is part of the stem
    {u"AUX\u00A0.txt", F::none, 0},
    // Climbing out, drives, streams, absolute names.
    {u"..", F::dot_component, 0},
    {u".", F::dot_component, 0},
    {u"a\\..\\..\\evil.dll", F::dot_component, 2},
    {u"..\\x", F::dot_component, 0},
    {u".. \\x", F::trailing_dot_or_space, 2},  // Windows drops the space: ".."
    {u"x\\...", F::trailing_dot_or_space, 4},
    {u"name.", F::trailing_dot_or_space, 4},
    {u"name ", F::trailing_dot_or_space, 4},
    {u"\\windows\\x.dll", F::empty_component, 0},
    {u"a\\\\b", F::empty_component, 2},
    {u"a\\", F::empty_component, 2},
    {u"", F::empty_component, 0},
    {u"C:\\x.dll", F::forbidden_character, 1},
    {u"C:x.dll", F::forbidden_character, 1},
    {u"a\\b:stream", F::forbidden_character, 3},
    // '/' is no separator in the stream: refused, never split on.
    {u"a/b.txt", F::forbidden_character, 1},
    {u"/etc/x", F::forbidden_character, 0},
    {u"a/../b", F::forbidden_character, 1},
    {u"what?.txt", F::forbidden_character, 4},
    {u"x\\<y>", F::forbidden_character, 2},
    {u"pipe|d", F::forbidden_character, 4},
    {u"star*", F::forbidden_character, 4},
    {u"say\"hi\"", F::forbidden_character, 3},
    {u"tab\there", F::control_character, 3},
    {u"bell\u0007", F::control_character, 4},
    {u"x\\\u001F", F::control_character, 2},
    {u"lone\xD800.txt", F::unpaired_surrogate, 4},
    {u"lone\xDC00", F::unpaired_surrogate, 4},
    {u"\xDC00\xD800", F::unpaired_surrogate, 0},
    // One file or folder name holds at most 255 units (a surrogate pair is two).
    {u"x\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", F::none, 0},
    {u"x\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\y", F::component_too_long, 2},
    {u"\U0001D11Eaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", F::component_too_long, 0},  // the pair counts two
    // Devices, in every spelling Windows honours.
    {u"NUL", F::device_name, 0},
    {u"nul.txt", F::device_name, 0},
    {u"NUL .txt", F::device_name, 0},
    {u"aux .c", F::device_name, 0},
    {u"COM1 .log", F::device_name, 0},
    {u"CON .txt", F::device_name, 0},
    {u"con  . .txt", F::device_name, 0},
    {u"Prn.tar.gz", F::device_name, 0},
    {u"x\\Com1.log", F::device_name, 2},
    {u"aux\\x", F::device_name, 0},
    {u"COM0", F::device_name, 0},
    {u"lpt0.bin", F::device_name, 0},
    {u"LPT9", F::device_name, 0},
    {u"com\u00B9", F::device_name, 0},
    {u"LPT\u00B2.txt", F::device_name, 0},
    {u"lpt\u00B3 .x", F::device_name, 0},
    {u"CONIN$", F::device_name, 0},
    {u"conout$.log", F::device_name, 0},
    {u"sub\\CONOUT$ .txt", F::device_name, 4},
};
}  // namespace entry_name_table
using entry_name_table::kEntryNameCases;
