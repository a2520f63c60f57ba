// Which names a payload entry may have: the one rule that the builder packs by and the
// launcher unpacks by, so the two can never disagree. A name is UTF-16 (the stream's own
// units), components separated by '\'. It is accepted only when Windows would create
// exactly that file below the unpack folder: nothing that climbs out, names a drive, a
// stream or a device, or that Windows would silently change.
//
// Plain code, compiled into both sides: no allocation, no exceptions, no library.
#pragma once

#include <cstddef>

enum class entry_name_fault : unsigned char {
  none,
  too_long,               // with its terminator it does not fit kEntryNameCapacity
  component_too_long,     // more than kNameComponentCapacity units in one component
  empty_component,        // an empty name, or '\' at the start, at the end or twice
  dot_component,          // "." or ".."
  control_character,      // U+0000..U+001F
  separator_in_name,      // '\' inside one component (a file name read from Linux)
  forbidden_character,    // < > : " / | ? *
  unpaired_surrogate,     // a surrogate that is not half of a pair
  trailing_dot_or_space,  // Windows drops it, so "a." would become "a" and ".. " ".."
  device_name,            // CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$
};

// The most UTF-16 units Windows' file systems take in one file or folder name.
inline constexpr size_t kNameComponentCapacity = 255;

struct entry_name_verdict {
  entry_name_fault fault = entry_name_fault::none;
  size_t at = 0;  // the offending unit for a character fault; else where the component starts
};

// One folder or file name, without separators.
entry_name_verdict check_name_component(const char16_t* units, size_t length);

// A whole entry name: components joined by '\', each checked as above.
entry_name_verdict check_entry_name(const char16_t* units, size_t length);

// Whether Windows opens a device for a component, in any folder: its stem (up to the
// first dot, less the spaces and dots Windows drops from its end), in any case, is CON,
// PRN, AUX, NUL, COM or LPT with a digit 0-9 or a superscript 1, 2 or 3, CONIN$ or
// CONOUT$ ("nul.txt", "NUL .txt", "com1.tar.gz" and "Lpt\u00B9" all are).
bool is_device_name(const char16_t* units, size_t length);

// Whether an entry can be the main module, as the first entry must: the launcher hands its
// path to the loader as a library, so it is named as one, ending in ".dll" in any ASCII
// case (a name without an extension would be looked up with ".dll" appended, another file).
bool can_be_main_module(const char16_t* units, size_t length);
