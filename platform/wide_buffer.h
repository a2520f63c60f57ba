// Fixed-capacity UTF-16 buffers. Capacity counts the terminating NUL, so a buffer of
// capacity N holds at most N - 1 characters. The *_or_abort operations end the process
// (no message) when the terminator would not fit; the try_* operations report it.
#pragma once

#include <cstddef>

[[noreturn]] void abort_process();

inline size_t wide_length(const wchar_t* s) {
  size_t n = 0;
  while (s[n] != L'\0') ++n;
  return n;
}

inline bool wide_equal(const wchar_t* a, const wchar_t* b) {
  while (*a != L'\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// A view of a caller's buffer: text[0..length) plus a NUL at text[length].
struct wide_span {
  wchar_t* text;
  size_t capacity;
  size_t length;

  void clear() {
    length = 0;
    text[0] = L'\0';
  }
  bool try_append(wchar_t c) {
    if (length + 1 >= capacity) return false;
    text[length++] = c;
    text[length] = L'\0';
    return true;
  }
  // The whole text, or false when it does not fit (what was appended stays).
  bool try_append(const wchar_t* s) {
    for (; *s != L'\0'; ++s) {
      if (!try_append(*s)) return false;
    }
    return true;
  }
  void append_or_abort(wchar_t c) {
    if (!try_append(c)) abort_process();
  }
  void append_or_abort(const wchar_t* s) {
    while (*s != L'\0') append_or_abort(*s++);
  }
  void truncate(size_t n) {
    if (n < length) {
      length = n;
      text[n] = L'\0';
    }
  }
};

// Owning storage for process-wide state. Zero-initialised as a global: no constructor.
template <size_t Capacity>
struct wide_buffer {
  static constexpr size_t capacity = Capacity;
  wchar_t text[Capacity];
  size_t length;

  wide_span span() { return wide_span{text, Capacity, length}; }
  void clear() {
    length = 0;
    text[0] = L'\0';
  }
  void append_or_abort(wchar_t c) {
    wide_span s = span();
    s.append_or_abort(c);
    length = s.length;
  }
  void append_or_abort(const wchar_t* s) {
    while (*s != L'\0') append_or_abort(*s++);
  }
  void assign_or_abort(const wchar_t* s) {
    clear();
    append_or_abort(s);
  }
  // After writing into text directly: recount up to the NUL.
  void sync_length() { length = wide_length(text); }
  void truncate(size_t n) {
    if (n < length) {
      length = n;
      text[n] = L'\0';
    }
  }
  // Cuts the text at the last `c` (which goes too); false, changing nothing, when there is none.
  bool cut_at_last(wchar_t c) {
    for (size_t i = length; i > 0; --i) {
      if (text[i - 1] == c) {
        truncate(i - 1);
        return true;
      }
    }
    return false;
  }
  bool empty() const { return length == 0; }
};

// In place: a final path's verbatim prefix dropped where the ordinary form says the same:
// "\\?\C:\dir" becomes "C:\dir", "\\?\UNC\server\share" becomes "\\server\share".
inline void drop_verbatim_prefix(wchar_t* path) {
  auto starts_with = [path](const wchar_t* prefix) {
    for (size_t i = 0; prefix[i] != L'\0'; ++i) {
      if (path[i] != prefix[i]) return false;
    }
    return true;
  };
  size_t from = 0, to = 0;
  if (starts_with(L"\\\\?\\") && path[4] != L'\0' && path[5] == L':') {
    from = 4;
  } else if (starts_with(L"\\\\?\\UNC\\")) {
    from = 7;
    to = 1;
  } else {
    return;
  }
  size_t i = 0;
  do {
    path[to + i] = path[from + i];
  } while (path[from + i++] != L'\0');
}

// Decimal text of `value` with at least `min_digits` digits ("%ld", "%06ld", "%lld").
struct decimal_text {
  wchar_t text[24];
};

inline decimal_text format_decimal(long long value, int min_digits = 1) {
  decimal_text out;
  wchar_t digits[24];
  int count = 0;
  unsigned long long magnitude =
      value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count < min_digits && count < 20) digits[count++] = L'0';
  int n = 0;
  if (value < 0) out.text[n++] = L'-';
  while (count > 0) out.text[n++] = digits[--count];
  out.text[n] = L'\0';
  return out;
}
