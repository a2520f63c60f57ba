// The launcher's command-line split (roles/command_line.cpp, plain code built here for the
// host): any line splits without fault, and arguments quoted by the usual rules (those
// CommandLineToArgvW and the C runtime undo) split back into exactly themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/utf16_fields.h"
#include "roles/command_line.h"

// The split ends the process only when memory runs out.
[[noreturn]] void abort_process() { abort(); }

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // UTF-16LE units: as one raw line, and as arguments separated by U+0000.
  std::vector<std::wstring> arguments = utf16_fields<std::wstring>(data, size);
  std::wstring raw;
  for (const std::wstring& argument : arguments) raw += argument;
  // The launcher never frees the split's storage; this frees what the split of a line
  // with elements hands back (an empty line keeps its text out of reach, so is left out).
  int count = 0;
  if (!raw.empty()) {
    wchar_t** elements = split_command_line_arguments(raw.c_str(), &count);
    free(elements[0]);
    free(elements);
  }

  // The program name cannot hold a quote, and is quoted whole when it holds a blank.
  std::wstring program;
  for (wchar_t c : arguments[0]) {
    if (c != L'"') program += c;
  }
  arguments[0] = program;
  std::wstring line = program.empty() || program.find_first_of(L" \t") != std::wstring::npos
                          ? L"\"" + program + L"\""
                          : program;
  for (size_t i = 1; i < arguments.size(); ++i) {
    line += L' ';
    quote_into(line, arguments[i]);
  }
  wchar_t** split = split_command_line_arguments(line.c_str(), &count);
  if (static_cast<size_t>(count) != arguments.size()) abort();
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != split[i]) abort();
  }
  free(split[0]);
  free(split);
  return 0;
}
