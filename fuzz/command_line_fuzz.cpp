// The launcher's rule for where the typed arguments begin (roles/command_line.cpp, plain
// code built here for the host as it is). The launcher and run mode's module pass the
// text after the program name on unchanged behind a program name of their own, and the
// module finds it again the same way: any line gives a tail of itself that starts with no
// blank, that tail found again behind a new quoted name is the same text, and for lines
// made of a program name and arguments quoted by the usual rules it is exactly the
// arguments' text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/utf16_fields.h"
#include "roles/command_line.h"

namespace {

bool has_blank_or_quote(const std::wstring& s) { return s.find_first_of(L" \t\"") != std::wstring::npos; }

void quote_into(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && !has_blank_or_quote(argument)) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      line.append(2 * backslashes + 1, L'\\');  // each backslash doubled, and one for the quote
      backslashes = 0;
    } else {
      line.append(backslashes, L'\\');
      backslashes = 0;
    }
    if (c != L'\\') line += c;
  }
  line.append(2 * backslashes, L'\\');  // before the closing quote
  line += L'"';
}

// The tail of `line` is a suffix of it with no blank in front, and found again behind a
// new program name it is the same text.
const wchar_t* checked_tail(const std::wstring& line) {
  const wchar_t* tail = arguments_after_program_name(line.c_str());
  if (tail < line.c_str() || tail > line.c_str() + line.size()) abort();
  if (*tail == L' ' || *tail == L'\t') abort();
  std::wstring again = L"\"C:\\Program Files\\app.exe\" " + std::wstring(tail);
  if (std::wstring(arguments_after_program_name(again.c_str())) != tail) abort();
  return tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // UTF-16LE units: as one raw line, and as arguments separated by U+0000.
  std::vector<std::wstring> arguments = utf16_fields<std::wstring>(data, size);
  std::wstring raw;
  for (const std::wstring& argument : arguments) raw += argument;
  checked_tail(raw);

  // The program name cannot hold a quote, and is quoted whole when it holds a blank.
  std::wstring program;
  for (wchar_t c : arguments[0]) {
    if (c != L'"') program += c;
  }
  std::wstring line = program.empty() || program.find_first_of(L" \t") != std::wstring::npos
                          ? L"\"" + program + L"\""
                          : program;
  std::wstring quoted_arguments;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (i > 1) quoted_arguments += L' ';
    quote_into(quoted_arguments, arguments[i]);
  }
  if (!quoted_arguments.empty()) line += L" " + quoted_arguments;
  if (checked_tail(line) != quoted_arguments) abort();
  return 0;
}
