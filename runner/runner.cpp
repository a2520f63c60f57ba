// The built-in main module of run mode: an ordinary main module (it exports run_code) that
// starts the program the run settings name and returns its exit code.
//
// This module is a program of its own, loaded by the launcher's child: it shares no code
// or state with the launcher but the quoting rule, and this file is its one boundary with
// Windows (the launcher's platform/ carries its globals and its error exits, which are not
// this module's).
#include <atomic>
#include <cstring>

#include "platform/console_sharing.h"
#include "platform/system_text.h"
#include "platform/win32.h"
#include "platform/wide_buffer.h"
#include "roles/command_line.h"
#include "runner/command.h"
#include "runner/run_settings.h"
#include "runner/settings.h"

namespace {

constexpr size_t kPathCapacity = 32767;
constexpr int kFailureExitCode = 2;

// Messages of the module, fixed texts like the launcher's: never reword.
constexpr char kFormatStartFailed[] = "Error, couldn't start program '%ls'.";
constexpr char kMessageBadSettings[] = "Error, couldn't read run settings.";
constexpr char kFormatPathRefused[] = "Error, couldn't add '%ls' to PATH: its path holds a ';' and has no short form without one.";

wchar_t unpack_dir[kPathCapacity];
wchar_t settings_path[kPathCapacity];
wchar_t program_path[kPathCapacity];
wchar_t program_dir[kPathCapacity];
// The forms of program_path and program_dir the program is started by.
wchar_t start_image[MAX_PATH];
wchar_t start_dir[MAX_PATH];
wchar_t command_line[kProgramCommandLineCapacity];
wchar_t variable[kPathCapacity];
wchar_t old_path[kPathCapacity];

// The program, for the console handler; null until it runs.
std::atomic<HANDLE> program_process{nullptr};

// The product name from this executable's version resource (the launcher's texts are in
// its descriptor, which this module cannot see; the version resource carries the same
// ProductName): the value that follows the key, aligned to 32 bits. Empty when missing.
const wchar_t* product_name() {
  static wchar_t name[256];
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
  HGLOBAL loaded = found != nullptr ? LoadResource(nullptr, found) : nullptr;
  const auto* data = loaded != nullptr ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
  DWORD size = found != nullptr ? SizeofResource(nullptr, found) : 0;
  static const wchar_t kKey[] = L"ProductName";
  constexpr size_t kKeyBytes = sizeof kKey;  // with its terminator
  for (DWORD at = 0; data != nullptr && at + kKeyBytes <= size; at += 2) {
    if (std::memcmp(data + at, kKey, kKeyBytes) != 0) continue;
    DWORD value = (at + kKeyBytes + 3) & ~3u;
    size_t n = 0;
    for (; value + 2 * n + 1 < size && n + 1 < sizeof name / sizeof name[0]; ++n) {
      wchar_t c = static_cast<wchar_t>(data[value + 2 * n] | data[value + 2 * n + 1] << 8);
      if (c == L'\0') break;
      name[n] = c;
    }
    name[n] = L'\0';
    break;
  }
  return name;
}

// A windowed launcher's processes have no console: a message whose standard error is not
// a file or a pipe (a console it does not own, NUL, no handle at all) is shown in a
// message box titled with the product name instead, as the launcher's own messages are.
bool message_goes_to_box(HANDLE handle) {
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  if (headers->OptionalHeader.Subsystem != IMAGE_SUBSYSTEM_WINDOWS_GUI) return false;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  DWORD type = GetFileType(handle);
  return type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE;
}

void show_in_box(const wchar_t* text, size_t length) {
  static wchar_t message[kPathCapacity + 1024];
  size_t n = 0;
  for (; n < length && n + 1 < sizeof message / sizeof message[0]; ++n) message[n] = text[n];
  while (n > 0 && (message[n - 1] == L'\n' || message[n - 1] == L'\r')) --n;  // the line end the streams get
  message[n] = L'\0';
  using message_box_fn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  HMODULE user = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto message_box = user != nullptr ? function_cast<message_box_fn>(GetProcAddress(user, "MessageBoxW")) : nullptr;
  if (message_box != nullptr) message_box(nullptr, message, product_name(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// Standard error, as the launcher writes it: the characters themselves on a console,
// UTF-8 elsewhere; a windowed launcher's message box where there is no such stream. The
// texts end in "\r\n", what the launcher's text-mode standard error makes of its "\n"
// (this module writes to the handle itself).
void write_error(const wchar_t* text, size_t length) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (message_goes_to_box(handle)) {
    show_in_box(text, length);
    return;
  }
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(handle, &mode)) {
    WriteConsoleW(handle, text, static_cast<DWORD>(length), &written, nullptr);
    return;
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return;
  auto* utf8 = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(size)));
  if (utf8 == nullptr) return;
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8, size, nullptr, nullptr);
  WriteFile(handle, utf8, static_cast<DWORD>(size), &written, nullptr);
  HeapFree(GetProcessHeap(), 0, utf8);
}

void append_ascii(wide_span& out, const char* text) {
  for (; *text != '\0'; ++text) out.try_append(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
}

// The format's "%ls" replaced by `name`.
void append_format(wide_span& out, const char* format, const wchar_t* name) {
  for (const char* c = format; *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == 'l' && c[2] == 's') {
      for (const wchar_t* n = name; *n != L'\0'; ++n) out.try_append(*n);
      c += 2;
    } else {
      out.try_append(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    }
  }
}

wchar_t message_text[kPathCapacity + 1024];

int fail_with_name(const char* format, const wchar_t* name) {
  wide_span out{message_text, sizeof message_text / sizeof message_text[0], 0};
  out.clear();
  append_format(out, format, name);
  append_ascii(out, "\r\n");
  write_error(out.text, out.length);
  return kFailureExitCode;
}

// "<format with the name> ([Error N] <the system's text>)", as the launcher prints a
// system error: the code as a signed 32-bit number.
int fail_to_start(const wchar_t* name, DWORD code) {
  wide_span out{message_text, sizeof message_text / sizeof message_text[0], 0};
  out.clear();
  append_format(out, kFormatStartFailed, name);
  append_ascii(out, " ([Error ");
  decimal_text number = format_decimal(static_cast<int32_t>(code));
  for (const wchar_t* n = number.text; *n != L'\0'; ++n) out.try_append(*n);
  append_ascii(out, "] ");
  wchar_t* system_text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&system_text), 0, nullptr);
  // Its insert (error 193: "%1 is not a valid Win32 application.") names the program.
  append_system_text(out, system_text, length, name);
  append_ascii(out, ")\r\n");
  write_error(out.text, out.length);
  return kFailureExitCode;
}

int fail_with_text(const char* message) {
  static wchar_t text[128];
  wide_span out{text, sizeof text / sizeof text[0], 0};
  out.clear();
  append_ascii(out, message);
  append_ascii(out, "\r\n");
  write_error(out.text, out.length);
  return kFailureExitCode;
}

bool copy(wide_span& out, const wchar_t* text) {
  for (; *text != L'\0'; ++text) {
    if (!out.try_append(*text)) return false;
  }
  return true;
}

// The settings entry, whole, as UTF-16 units (the module and the builder agree on
// little-endian, which is what x86-64 is).
const wchar_t* read_settings(size_t* units) {
  HANDLE file = CreateFileW(settings_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size;
  wchar_t* text = nullptr;
  DWORD read = 0;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= static_cast<LONGLONG>(kRunSettingsLimit) &&
      size.QuadPart % 2 == 0) {
    text = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(size.QuadPart)));
    if (text != nullptr && (!ReadFile(file, text, static_cast<DWORD>(size.QuadPart), &read, nullptr) ||
                            read != static_cast<DWORD>(size.QuadPart))) {
      text = nullptr;
    }
  }
  CloseHandle(file);
  *units = read / 2;
  return text;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (action_for_console_event(event)) {
    case event_action::ignore:
      return TRUE;
    case event_action::wait_for_program: {
      HANDLE program = program_process.load();
      if (program != nullptr) WaitForSingleObject(program, INFINITE);
      return TRUE;
    }
    case event_action::pass_on:
      break;
  }
  return FALSE;
}

uint32_t short_path(const wchar_t* path, wchar_t* buffer, uint32_t capacity) {
  return GetShortPathNameW(path, buffer, capacity);
}

// Variables of the settings, then PATH; false when one cannot be set (too long, the
// system refused, or a folder for PATH that `refused` then names).
bool set_variables(const run_settings& settings, wide_span& refused) {
  for (size_t i = 0; i < settings.env_count; ++i) {
    static wchar_t value[kPathCapacity];
    wide_span name_span{variable, kPathCapacity, 0};
    wide_span value_span{value, kPathCapacity, 0};
    if (!split_variable(settings.env[i], unpack_dir, name_span, value_span)) return false;
    if (!SetEnvironmentVariableW(variable, value)) return false;
  }
  if (settings.path_count == 0) return true;
  DWORD length = GetEnvironmentVariableW(L"PATH", old_path, kPathCapacity);
  if (length >= kPathCapacity) return false;
  if (length == 0) old_path[0] = L'\0';
  wide_span path{variable, kPathCapacity, 0};
  return build_path(path, settings, unpack_dir, old_path, short_path, refused) &&
         SetEnvironmentVariableW(L"PATH", variable);
}

}  // namespace

// The launcher's own arguments are not used: run_code's argv is this process's runtime's
// split, and the program gets the user's text itself (see build_program_command_line).
extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t* module_path) {
  wide_span dir{unpack_dir, kPathCapacity, 0};
  dir.clear();
  if (!copy(dir, module_path)) return fail_with_text(kMessageBadSettings);
  while (dir.length > 0 && unpack_dir[dir.length - 1] != L'\\') --dir.length;
  if (dir.length > 0) --dir.length;  // the backslash
  unpack_dir[dir.length] = L'\0';

  wide_span settings_file{settings_path, kPathCapacity, 0};
  settings_file.clear();
  size_t units = 0;
  const wchar_t* text = nullptr;
  run_settings settings;
  if (copy(settings_file, unpack_dir) && settings_file.try_append(L'\\')) {
    append_ascii(settings_file, kRunSettingsName);
    text = read_settings(&units);
  }
  if (text == nullptr || !parse_run_settings(text, units, &settings)) return fail_with_text(kMessageBadSettings);

  wide_span program{program_path, kPathCapacity, 0};
  program.clear();
  bool path_fits = copy(program, unpack_dir) && program.try_append(L'\\') && copy(program, settings.program);
  if (!path_fits) return fail_to_start(settings.program, ERROR_FILENAME_EXCED_RANGE);
  wide_span folder{program_dir, kPathCapacity, 0};
  folder.clear();
  copy(folder, program_path);
  while (folder.length > 0 && program_dir[folder.length - 1] != L'\\') --folder.length;
  program_dir[folder.length > 0 ? folder.length - 1 : 0] = L'\0';

  // Paths too long to start a program by go by their short forms, as the launcher starts
  // its child; the program still gets its full path as argv[0].
  bool in_program_dir = wide_is(settings.workdir, kRunWorkdirProgram);
  wide_span image{start_image, MAX_PATH, 0};
  wide_span image_dir{start_dir, MAX_PATH, 0};
  if (!startable_form(image, program_path, kLongestProgramPath, short_path) ||
      (in_program_dir && !startable_form(image_dir, program_dir, kLongestWorkingDirectory, short_path))) {
    return fail_to_start(settings.program, ERROR_FILENAME_EXCED_RANGE);
  }
  bool shortened = !wide_equal(start_image, program_path) || (in_program_dir && !wide_equal(start_dir, program_dir));

  wide_span line{command_line, kProgramCommandLineCapacity, 0};
  // The user's arguments as typed: the launcher passed them on unchanged after a program
  // name of its own, so the text after this process's program name is theirs.
  const wchar_t* user_arguments = arguments_after_program_name(GetCommandLineW());
  if (!build_program_command_line(line, program_path, settings, unpack_dir, user_arguments)) {
    return fail_to_start(settings.program, ERROR_FILENAME_EXCED_RANGE);
  }
  static wchar_t refused_folder[kPathCapacity];
  wide_span refused{refused_folder, kPathCapacity, 0};
  if (!set_variables(settings, refused)) {
    if (refused.length > 0) return fail_with_name(kFormatPathRefused, refused_folder);
    DWORD code = GetLastError();
    return fail_to_start(settings.program, code != ERROR_SUCCESS ? code : ERROR_FILENAME_EXCED_RANGE);
  }

  // The program was not written for the launcher: of its variables it sees only the two
  // the launcher documents for applications (the executable's folder and the name the
  // user typed). The run's identity stays with the launcher's processes; a
  // launcher the program starts is a parent of its own run in any case.
  static const wchar_t* const kRunIdentity[] = {L"VELTRA_ONEFILE_PARENT", L"VELTRA_ONEFILE_START",
                                                 L"VELTRA_ONEFILE_TIME_US", L"VELTRA_ONEFILE_RANDOM"};
  for (const wchar_t* name : kRunIdentity) SetEnvironmentVariableW(name, nullptr);

  // Console events reach the program itself; this process only waits for it to end.
  SetConsoleCtrlHandler(on_console_event, TRUE);

  // The program ends with this process (kill on close: this process holds the only
  // handle), while programs it starts itself leave the job silently and are never ended
  // by the launcher, as the launcher's own job treats the application's processes.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return fail_to_start(settings.program, GetLastError());
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  // A program started by a process without a console (a windowed launcher's child) would
  // get a console window of its own; one with a console shares it.
  if (!console_to_share()) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION info = {};
  // Handles are inherited as the launcher's child inherits them: the standard ones, and
  // the unpack directory's, which marks the run as alive while the program holds it.
  if (!CreateProcessW(start_image, command_line, nullptr, nullptr, TRUE, flags, nullptr,
                      in_program_dir ? start_dir : nullptr, &startup, &info)) {
    DWORD code = GetLastError();
    // A short form that does not start either (Wine's resolve to the long path again) is
    // "not found" or "invalid name" to the system: the length is the cause to name.
    bool lost = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
                code == ERROR_DIRECTORY;
    return fail_to_start(settings.program, shortened && lost ? ERROR_FILENAME_EXCED_RANGE : code);
  }
  if (!AssignProcessToJobObject(job, info.hProcess)) {
    DWORD code = GetLastError();
    TerminateProcess(info.hProcess, kFailureExitCode);
    WaitForSingleObject(info.hProcess, INFINITE);
    return fail_to_start(settings.program, code);
  }
  program_process.store(info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(info.hProcess, &code)) code = 1;
  return static_cast<int>(code);
}
