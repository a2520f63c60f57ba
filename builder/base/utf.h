// UTF-8 (what Linux hands us in arguments and file names) to UTF-16 (what the payload
// stream and the Windows resources hold), and back. Conversions are strict: the payload
// must carry exactly the text the user gave, so nothing is ever replaced or dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace onefile {

// Nothing when `text` is not well-formed UTF-8 (overlong forms, surrogates, code points
// above U+10FFFF and stray bytes all count as malformed).
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// Nothing when `text` holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// A text of ASCII characters (the format's own names and keys) as UTF-16.
std::u16string ascii16(std::string_view text);

// For messages: `text` as it is when it is valid UTF-8, with each byte of a malformed
// sequence shown as \xNN otherwise, and control characters always shown escaped.
std::string printable(std::string_view text);

// For messages about names read from a payload stream: valid pairs as UTF-8, unpaired
// surrogates as \uXXXX, control characters escaped.
std::string printable(std::u16string_view text);

// A name or value from a payload between double quotes, as printable() shows it, with
// each '"' inside escaped too (\x22): the outer quotes are then the only ones, and one
// quoted text cannot pass for two.
std::string quoted(std::u16string_view text);

}  // namespace onefile
