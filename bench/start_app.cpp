// The benchmark's main module for a real application: `run_code` starts the program named by
// argv[1], found beside this module (in the unpack directory, or in an installed folder),
// with argv[2...] as its arguments, waits for it and returns its exit code. Handles are
// inherited, so the program writes to the launcher's own console, files or pipes.
#include <windows.h>

namespace {

constexpr int kCommandLineCapacity = 32768;  // CreateProcessW's own limit, in characters

// Appends `text` to `out` (which holds `used` characters); false when it would not fit.
bool append(wchar_t* out, int& used, const wchar_t* text, int length) {
  if (used + length >= kCommandLineCapacity) return false;
  for (int i = 0; i < length; ++i) out[used++] = text[i];
  out[used] = L'\0';
  return true;
}

// One argument as the C runtime of the started program splits it back: in quotes, with
// backslashes doubled only where a quote follows them.
bool append_quoted(wchar_t* out, int& used, const wchar_t* argument) {
  if (!append(out, used, L"\"", 1)) return false;
  int backslashes = 0;
  for (const wchar_t* c = argument;; ++c) {
    if (*c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, and before the closing quote, each backslash is written twice.
    const int doubled = (*c == L'"' || *c == L'\0') ? backslashes * 2 : backslashes;
    for (int i = 0; i < doubled; ++i)
      if (!append(out, used, L"\\", 1)) return false;
    backslashes = 0;
    if (*c == L'\0') break;
    if (*c == L'"' && !append(out, used, L"\\", 1)) return false;
    if (!append(out, used, c, 1)) return false;
  }
  return append(out, used, L"\"", 1);
}

}  // namespace

// Exit codes of its own, for a failure before the program ran: 120 no program named,
// 121 a path or command line too long, 122 the program could not be started.
extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* module_path) {
  if (argc < 2) return 120;
  int folder = lstrlenW(module_path);  // up to and with the last separator
  while (folder > 0 && module_path[folder - 1] != L'\\' && module_path[folder - 1] != L'/') --folder;
  static wchar_t program[kCommandLineCapacity];
  int used = 0;
  if (!append(program, used, module_path, folder) || !append(program, used, argv[1], lstrlenW(argv[1])))
    return 121;

  static wchar_t command_line[kCommandLineCapacity];
  used = 0;
  if (!append_quoted(command_line, used, program)) return 121;
  for (int i = 2; i < argc; ++i)
    if (!append(command_line, used, L" ", 1) || !append_quoted(command_line, used, argv[i])) return 121;

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(program, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
    return 122;
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 122;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}
