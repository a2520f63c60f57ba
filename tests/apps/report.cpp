// A test program for run mode (an ordinary console program, not a main module): reports,
// as one JSON object on standard output, what it was started with, then does what the
// REPORT_* variables ask.
//   REPORT_ENV=A;B      include these variables ("" when unset: null)
//   REPORT_STDIN=1      include standard input, read to its end (UTF-8 bytes as \u00XX)
//   REPORT_EXIT=n       exit with n (decimal, or 0x... hex; all 32 bits)
//   REPORT_HELPER=ms    start this program once more, detached from nothing (inheriting
//                       nothing), which sleeps ms milliseconds and then writes the file
//                       REPORT_HELPER_DONE ("exists" or "missing" for the file
//                       REPORT_HELPER_CHECK, a path relative to this program's folder,
//                       when that is set); report its process id. With REPORT_HELPER_GO
//                       set, the helper waits for that file instead (the test makes it;
//                       given up after two minutes)
//   REPORT_SLEEP_MS=n   sleep before exiting (after the report)
//   REPORT_STARTED=f    write file f once the report is out
//   REPORT_END_LAUNCHER=1  then end the launcher (the process that started this one) the
//                       hard way, with TerminateProcess
//   REPORT_AFTER=f      write file f after the sleep, just before exiting
//   REPORT_LOAD=name    load the library `name` as the loader finds it (PATH among the
//                       places); report the file it loaded ("loaded"), or null
// The report: argv (as the C runtime split the command line), the command line itself,
// the module's own path and the working directory.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring env(const wchar_t* name, bool* set = nullptr) {
  static wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  if (set != nullptr) *set = n != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  if (n == 0 || n >= 32768) return L"";
  return std::wstring(buffer, n);
}

void json_string(std::string& out, const std::wstring& s) {
  out += '"';
  for (wchar_t c : s) {
    if (c == L'"' || c == L'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char unit[8];
      std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned>(c));
      out += unit;
    }
  }
  out += '"';
}

void write_file(const std::wstring& path, const std::string& text = "") {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  if (!text.empty()) WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// The id of the process that started `pid` (0 when it is not to be found).
DWORD parent_of(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--helper") {
    std::wstring go = env(L"REPORT_HELPER_GO");
    if (go.empty()) Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    for (int i = 0; !go.empty() && i < 6000 && GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
      Sleep(20);
    }
    std::wstring check = env(L"REPORT_HELPER_CHECK");
    std::string seen;
    if (!check.empty()) {
      wchar_t own[32768];
      GetModuleFileNameW(nullptr, own, 32768);
      std::wstring path = own;
      path = path.substr(0, path.rfind(L'\\') + 1) + check;
      seen = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ? "exists" : "missing";
    }
    write_file(env(L"REPORT_HELPER_DONE"), seen);
    return 0;
  }
  std::string out = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) out += ',';
    json_string(out, argv[i]);
  }
  out += "],\"command_line\":";
  json_string(out, GetCommandLineW());
  // Whether it is attached to a console (one of its own, or one it shares; Wine's console
  // of a Unix shell attaches none), and whether that has a window.
  DWORD attached[8];
  out += ",\"console_attached\":" + std::string(GetConsoleProcessList(attached, 8) != 0 ? "true" : "false");
  out += ",\"console_window\":" + std::string(GetConsoleWindow() != nullptr ? "true" : "false");
  wchar_t buffer[32768];
  GetModuleFileNameW(nullptr, buffer, 32768);
  out += ",\"module\":";
  json_string(out, buffer);
  // The process that started this one: the launcher itself, in run mode.
  buffer[0] = L'\0';
  HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent_of(GetCurrentProcessId()));
  DWORD parent_size = 32768;
  if (parent != nullptr) {
    if (!QueryFullProcessImageNameW(parent, 0, buffer, &parent_size)) buffer[0] = L'\0';
    CloseHandle(parent);
  }
  out += ",\"parent\":";
  json_string(out, buffer);
  GetCurrentDirectoryW(32768, buffer);
  out += ",\"cwd\":";
  json_string(out, buffer);
  std::wstring names = env(L"REPORT_ENV");
  out += ",\"env\":{";
  bool first = true;
  for (size_t start = 0; !names.empty() && start <= names.size();) {
    size_t end = names.find(L';', start);
    if (end == std::wstring::npos) end = names.size();
    std::wstring name = names.substr(start, end - start);
    bool set = false;
    std::wstring value = env(name.c_str(), &set);
    if (!first) out += ',';
    first = false;
    json_string(out, name);
    out += ':';
    if (set) {
      json_string(out, value);
    } else {
      out += "null";
    }
    start = end + 1;
  }
  out += '}';
  if (env(L"REPORT_STDIN") == L"1") {
    std::wstring text;
    char chunk[4096];
    DWORD got = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      for (DWORD i = 0; i < got; ++i) text += static_cast<wchar_t>(static_cast<unsigned char>(chunk[i]));
    }
    out += ",\"stdin\":";
    json_string(out, text);
  }
  std::wstring load = env(L"REPORT_LOAD");
  if (!load.empty()) {
    HMODULE library = LoadLibraryW(load.c_str());
    out += ",\"loaded\":";
    if (library != nullptr && GetModuleFileNameW(library, buffer, 32768) != 0) {
      json_string(out, buffer);
    } else {
      out += "null";
    }
  }
  std::wstring helper = env(L"REPORT_HELPER");
  if (!helper.empty()) {
    GetModuleFileNameW(nullptr, buffer, 32768);
    std::wstring line = L"\"" + std::wstring(buffer) + L"\" --helper " + helper;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (CreateProcessW(buffer, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &info)) {
      out += ",\"helper\":" + std::to_string(info.dwProcessId);
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
    } else {
      out += ",\"helper\":\"failed " + std::to_string(GetLastError()) + "\"";
    }
  }
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::wstring started = env(L"REPORT_STARTED");
  if (!started.empty()) write_file(started);
  if (env(L"REPORT_END_LAUNCHER") == L"1") {
    HANDLE parent = OpenProcess(PROCESS_TERMINATE, FALSE, parent_of(GetCurrentProcessId()));
    if (parent != nullptr) TerminateProcess(parent, 1);
  }
  std::wstring sleep = env(L"REPORT_SLEEP_MS");
  if (!sleep.empty()) Sleep(static_cast<DWORD>(_wtoi(sleep.c_str())));
  std::wstring after = env(L"REPORT_AFTER");
  if (!after.empty()) write_file(after);
  std::wstring code = env(L"REPORT_EXIT");
  if (!code.empty()) ExitProcess(static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 0)));
  return 0;
}
