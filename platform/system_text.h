// The system's text for an error code, as a message shows it. FormatMessage, asked to
// ignore inserts (it has no values for them), leaves them in: error 193 reads "%1 is not a
// valid Win32 application." on Windows, "Bad EXE format for %1." under Wine. Plain code,
// shared by the launcher's error exits and run mode's module.
#pragma once

#include <cstddef>

#include "platform/wide_buffer.h"

// Appends `length` units of `text` to `out`, less its trailing line breaks. The insert %1
// (with or without a format, "%1!s!") becomes `name`, the file the caller was acting on;
// any other insert, and %1 where `name` is null, is dropped with the blank before it (or,
// opening the text, the blank after it, the next letter then capitalised), so the sentence
// keeps its shape. False when `out` is full (what fitted stays).
inline bool append_system_text(wide_span& out, const wchar_t* text, size_t length, const wchar_t* name) {
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
  const size_t start = out.length;
  bool capitalise = false;
  for (size_t i = 0; i < length;) {
    wchar_t c = text[i];
    if (c != L'%' || i + 1 >= length || text[i + 1] < L'1' || text[i + 1] > L'9') {
      if (capitalise && c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
      capitalise = false;
      if (!out.try_append(c)) return false;
      ++i;
      continue;
    }
    bool first = text[i + 1] == L'1' && (i + 2 >= length || text[i + 2] < L'0' || text[i + 2] > L'9');
    i += 2;
    while (i < length && text[i] >= L'0' && text[i] <= L'9') ++i;
    if (i < length && text[i] == L'!') {  // the insert's format, "!s!"
      size_t close = i + 1;
      while (close < length && text[close] != L'!') ++close;
      if (close < length) i = close + 1;
    }
    if (first && name != nullptr) {
      if (!out.try_append(name)) return false;
      continue;
    }
    wchar_t next = i < length ? text[i] : L'\0';
    if (out.length == start) {
      if (next == L' ') ++i;
      capitalise = true;
    } else if (out.text[out.length - 1] == L' ' &&
               (next == L'\0' || next == L' ' || next == L'.' || next == L',' || next == L':' || next == L')')) {
      out.truncate(out.length - 1);
    }
  }
  return true;
}
