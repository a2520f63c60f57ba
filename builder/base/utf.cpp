/*
 * Converts strictly between UTF-8 and UTF-16 and renders text for messages. decode_utf8 reads one
 * code point from UTF-8 and next_code_point reads one from UTF-16. Both the converters and the two
 * printable overloads use them, and each reports a malformed sequence as -1. append_utf8 encodes,
 * and append_printable escapes control and layout characters before encoding; quoted builds on
 * printable.
 */
#include "builder/base/utf.h"

#include <cstdint>
#include <cstdio>

namespace onefile {
namespace {

// Decodes one code point starting at text[i]; advances i. Returns -1 when malformed
// (i then points past the first byte only, so callers can resynchronise byte by byte).
int32_t decode_utf8(std::string_view text, size_t& i) {
  // Bytes are read as unsigned so that values of 0x80 and above compare correctly against the
  // masks.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int extra;
  int32_t cp;
  int32_t min;
  // Lead patterns 110xxxxx, 1110xxxx and 11110xxx give 1, 2 or 3 continuation bytes. min rejects
  // overlong forms: C0 80 decodes to 0, which is below 0x80.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or a byte from F8 to FF cannot start a sequence.
    ++i;
    return -1;
  }
  // The lead plus `extra` bytes must fit. For "a\xC3", i=1 and size 2 leave 1 byte, which is not
  // more than extra=1.
  if (text.size() - i <= static_cast<size_t>(extra)) {  // cut short
    ++i;
    return -1;
  }
  for (int k = 1; k <= extra; ++k) {
    unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // F4 90 80 80 decodes to 0x110000 and ED A0 80 to 0xD800, so both are refused here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += extra + 1;
  return cp;
}

// Callers pass only code points up to 0x10FFFF, so a four-byte lead stays within F0 to F4.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string hex_escape(const char* prefix, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
  return buffer;
}

// Characters that would change how the rest of a line looks instead of showing as
// themselves: bidirectional embeddings, overrides, isolates and marks, and the line and
// paragraph separators. A hostile name could otherwise disguise itself (U+202E shows
// "exe.txt" as "txt.exe").
bool is_layout_control(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void append_printable(std::string& out, uint32_t cp) {
  // C0 controls and DEL become \xNN, for example a newline becomes \x0A.
  if (cp < 0x20 || cp == 0x7F) {
    out += hex_escape("\\x", cp, 2);
  } else if ((cp >= 0x80 && cp <= 0x9F) || is_layout_control(cp)) {
    out += hex_escape("\\u", cp, 4);
  } else {
    append_utf8(out, cp);
  }
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    int32_t cp = decode_utf8(text, i);
    if (cp < 0) return std::nullopt;
    if (cp >= 0x10000) {
      // For U+1D11E, 0xD11E gives the high unit 0xD834 and the low unit 0xDD1E.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// The code point at text[i], moving i onto the second half of a surrogate pair; -1 for a
// lone surrogate.
static int32_t next_code_point(std::u16string_view text, size_t& i) {
  uint32_t unit = text[i];
  if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
    ++i;
    return static_cast<int32_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i] - 0xDC00));
  }
  // A high unit without a following low unit, or a lone low unit, is malformed.
  if (unit >= 0xD800 && unit <= 0xDFFF) return -1;
  return static_cast<int32_t>(unit);
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop's ++i steps past the low half that next_code_point moved onto.
  for (size_t i = 0; i < text.size(); ++i) {
    int32_t cp = next_code_point(text, i);
    if (cp < 0) return std::nullopt;
    append_utf8(out, static_cast<uint32_t>(cp));
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    int32_t cp = decode_utf8(text, i);
    if (cp < 0) {
      // On failure decode_utf8 advanced only one byte, so each byte of a bad sequence gets its own
      // \xNN.
      out += hex_escape("\\x", static_cast<unsigned char>(text[start]), 2);
    } else {
      append_printable(out, static_cast<uint32_t>(cp));
    }
  }
  return out;
}

std::string printable(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The unit is saved first because next_code_point may move i.
    uint32_t unit = text[i];
    int32_t cp = next_code_point(text, i);
    if (cp < 0) {
      out += hex_escape("\\u", unit, 4);
    } else if (cp > 0xFFFF) {
      append_utf8(out, static_cast<uint32_t>(cp));
    } else {
      append_printable(out, unit);
    }
  }
  return out;
}

std::string quoted(std::u16string_view text) {
  std::string out = "\"";
  for (char c : printable(text)) out += c == '"' ? std::string("\\x22") : std::string(1, c);
  return out + "\"";
}

std::u16string ascii16(std::string_view text) {
  std::u16string out;
  // Going through unsigned char maps bytes 0x80 to 0xFF to U+0080 to U+00FF instead of
  // sign-extending them.
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace onefile
