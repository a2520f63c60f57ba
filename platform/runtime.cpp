// This process and its C runtime: the command line taken as typed, the ends (abnormal,
// normal, from any thread), the runtime's string helpers and argv[0], the environment,
// the process id, and the system's error codes with their text.
#include "platform/platform.h"

#include "platform/win32.h"

#include <cstdlib>
#include <cwchar>
#include <cwctype>

// The C runtime must not expand wildcards in the command line: every argument
// belongs to the application exactly as typed.
extern "C" int _dowildcard;
int _dowildcard = 0;

#ifndef PF_FASTFAIL_AVAILABLE
#define PF_FASTFAIL_AVAILABLE 23
#endif

void abort_process() {
  // What the runtime's abort does in this build: no message box, no "abnormal program
  // termination" text, no flushing. FAST_FAIL_FATAL_APP_EXIT is code 7.
  if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
    __asm__ volatile("int $0x29" : : "c"(7) : "memory");
  }
  TerminateProcess(GetCurrentProcess(), 3);
  __builtin_unreachable();
}

void exit_process(int code) { std::exit(code); }

void end_process_from_any_thread(uint32_t code) {
  ExitProcess(code);
}

const wchar_t* system_error_text(uint32_t code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0,
      nullptr);
  if (length == 0 || text == nullptr) return L"";
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) text[--length] = L'\0';
  return text;  // LocalAlloc'd; lives until the process ends, which is right after
}

uint32_t last_error() { return GetLastError(); }

bool is_wide_digit(wchar_t c) { return std::iswdigit(static_cast<wint_t>(c)) != 0; }

int compare_ignore_case(const wchar_t* a, const wchar_t* b) { return _wcsicmp(a, b); }

const wchar_t* runtime_argv0() {
  if (__wargv == nullptr || __argc < 1) return nullptr;
  return __wargv[0];
}

const wchar_t* own_command_line() { return GetCommandLineW(); }

uint32_t read_environment(const wchar_t* name, wchar_t* buffer, uint32_t capacity) {
  return GetEnvironmentVariableW(name, buffer, capacity);
}

bool write_environment(const wchar_t* name, const wchar_t* value_or_null) {
  return SetEnvironmentVariableW(name, value_or_null) != 0;
}

uint32_t current_process_id() { return GetCurrentProcessId(); }
