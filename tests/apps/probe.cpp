// A test application: a main module that reports, as one JSON object on standard output,
// what the launcher handed it, and then does what the PROBE_* variables ask.
//   PROBE_EXIT=n         return n (decimal, or 0x... hex; all 32 bits)
//   PROBE_SLEEP_MS=n     sleep before returning
//   PROBE_DONE_FILE=path write this file after the sleep, just before returning
//   PROBE_READY_FILE=path write this file once the report is out, before the sleep
//   PROBE_GO_FILE=path   then wait until this file exists (the test makes it; given up
//                        after two minutes), before the sleep
//   PROBE_IGNORE_CTRL=1  survive console events (Ctrl+C, close, ...)
//   PROBE_CTRL_EXIT=n    on a console event, end at once with exit code n (as programs
//                        that handle Ctrl+C do)
//   PROBE_READ=name      include the text of this file of the unpack directory
//   PROBE_LIST=1         include every file of the unpack directory: "size:fnv1a64"
//   PROBE_SPAWN=1        start the launcher's executable once more ("<exe>" nested) and
//                        report its exit code; any other value is the command line to start
//   PROBE_SPAWN_CRT=exe  start exe (an ASCII path) with the argument "nested" through the C
//                        runtime, with the runtime's own copy of the environment (_spawnve
//                        with _environ), wait, report its exit code; an instance started
//                        with "nested" starts nothing
//   PROBE_HOLD=name;exe  start exe (detached) to hold that file of the unpack directory open
//                        (four seconds, or until the file PROBE_HOLD_UNTIL exists)
//   PROBE_HELPER=exe;file;wait;done  start the unpack directory's exe with inherited handles, as
//                       a helper left running: it holds that file of the unpack directory
//                       open for `wait` (milliseconds, or until a file exists), then writes
//                       the file `done`
//   PROBE_END_PARENT=1   end the launcher's parent with TerminateProcess (exit code 1), the
//                       hard way, after the report
//   PROBE_START=exe;how;args  start the unpack directory's exe with args and leave it running
//                       (how: 1 inheriting handles, 0 not, b not and breaking away from jobs)
//   PROBE_LINK=name;target  make a directory junction (else a symbolic link) `name` in the
//                        unpack directory
//   PROBE_REPORT_DIR=dir also write the report to dir\<process id>.json
//   PROBE_INSTANCES=n;how[;NAME=value...]  after the report, start n instances of the
//                       launcher's executable (argument "instance") without handle
//                       inheritance, as a language runtime starts its workers, with
//                       PROBE_INSTANCES removed and the NAME=value pairs set in their
//                       environment; how: wait (for all of them, then a second line
//                       {"instances":[[pid,exit code],...]}) or leave (them running)
//   PROBE_INSTANCES_AFTER=path  start them only once this file exists
//   PROBE_DETACH=line    after the report, start this command line detached, with handle
//                       inheritance and without PROBE_DETACH, and leave it running
//   PROBE_DONE_READ=name the done file holds the text of this file of the unpack directory
#include <windows.h>

#include <process.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  if (n == 0 || n >= 32768) return L"";
  return std::wstring(buffer, n);
}

bool has_env(const wchar_t* name) { return GetEnvironmentVariableW(name, nullptr, 0) != 0; }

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

void field(std::string& out, const char* name, const std::wstring& value) {
  out += ",\"";
  out += name;
  out += "\":";
  json_string(out, value);
}

std::wstring directory_of(const std::wstring& path) {
  size_t cut = path.find_last_of(L'\\');
  return cut == std::wstring::npos ? L"" : path.substr(0, cut);
}

std::wstring read_text(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return L"<missing>";
  std::wstring text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    for (DWORD i = 0; i < got; ++i) text += static_cast<wchar_t>(static_cast<unsigned char>(buffer[i]));
  }
  CloseHandle(file);
  return text;
}

// Every file below dir, as relative name -> "size:fnv1a64 in hex".
void list_files(std::string& out, const std::wstring& dir, const std::wstring& prefix, bool& first) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring path = dir + L"\\" + name;
    std::wstring relative = prefix.empty() ? name : prefix + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      list_files(out, path, relative, first);
      continue;
    }
    uint64_t hash = 1469598103934665603ull;
    uint64_t size = 0;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      static unsigned char buffer[65536];
      DWORD got = 0;
      while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) hash = (hash ^ buffer[i]) * 1099511628211ull;
        size += got;
      }
      CloseHandle(file);
    }
    char value[64];
    std::snprintf(value, sizeof value, "%llu:%016llx", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(hash));
    if (!first) out += ',';
    first = false;
    json_string(out, relative);
    out += ':';
    json_string(out, std::wstring(value, value + std::strlen(value)));
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// A directory junction (mount point) `name` -> `target`, else a directory symbolic link.
// Returns which one was made, or "none".
std::wstring make_link(const std::wstring& name, const std::wstring& target) {
  if (CreateDirectoryW(name.c_str(), nullptr)) {
    HANDLE dir = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dir != INVALID_HANDLE_VALUE) {
      std::wstring substitute = L"\\??\\" + target;
      std::wstring print = target;
      size_t sub_bytes = substitute.size() * 2, print_bytes = print.size() * 2;
      size_t path_bytes = sub_bytes + 2 + print_bytes + 2;
      std::string buffer(8 + 8 + path_bytes, '\0');
      auto* b = reinterpret_cast<unsigned char*>(buffer.data());
      auto put16 = [&](size_t at, size_t v) { b[at] = v & 0xff; b[at + 1] = (v >> 8) & 0xff; };
      auto put32 = [&](size_t at, size_t v) { put16(at, v & 0xffff); put16(at + 2, v >> 16); };
      put32(0, 0xA0000003u);            // IO_REPARSE_TAG_MOUNT_POINT
      put16(4, 8 + path_bytes);         // ReparseDataLength
      put16(8, 0);                      // SubstituteNameOffset
      put16(10, sub_bytes);             // SubstituteNameLength
      put16(12, sub_bytes + 2);         // PrintNameOffset
      put16(14, print_bytes);           // PrintNameLength
      std::memcpy(b + 16, substitute.data(), sub_bytes);
      std::memcpy(b + 16 + sub_bytes + 2, print.data(), print_bytes);
      DWORD returned = 0;
      BOOL ok = DeviceIoControl(dir, 0x000900A4 /* FSCTL_SET_REPARSE_POINT */, b, static_cast<DWORD>(buffer.size()),
                                nullptr, 0, &returned, nullptr);
      CloseHandle(dir);
      if (ok) return L"junction";
    }
    RemoveDirectoryW(name.c_str());
  }
  // Some systems report success without making anything: believe only what is there.
  if (CreateSymbolicLinkW(name.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2)) {
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return L"symlink";
  }
  return L"none";
}

void write_text(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// PROBE_INSTANCES: see the top of this file.
void start_instances(const std::wstring& setting, const wchar_t* exe) {
  std::vector<std::wstring> parts;
  for (size_t start = 0;;) {
    size_t end = setting.find(L';', start);
    parts.push_back(setting.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  if (parts.size() < 2) return;
  std::wstring after = env(L"PROBE_INSTANCES_AFTER");
  for (int i = 0; !after.empty() && i < 6000 && GetFileAttributesW(after.c_str()) == INVALID_FILE_ATTRIBUTES;
       ++i) {
    Sleep(20);
  }
  // The instances' own settings, in place while they are started; this process's are put
  // back afterwards.
  std::vector<std::pair<std::wstring, std::wstring>> saved;
  saved.emplace_back(L"PROBE_INSTANCES", setting);
  SetEnvironmentVariableW(L"PROBE_INSTANCES", nullptr);
  for (size_t i = 2; i < parts.size(); ++i) {
    std::wstring name = parts[i].substr(0, parts[i].find(L'='));
    saved.emplace_back(name, has_env(name.c_str()) ? env(name.c_str()) : L"\x1");
    SetEnvironmentVariableW(name.c_str(), parts[i].substr(name.size() + 1).c_str());
  }
  unsigned n = static_cast<unsigned>(std::wcstoul(parts[0].c_str(), nullptr, 10));
  HANDLE processes[64];
  DWORD pids[64];
  unsigned started = 0;
  for (unsigned i = 0; i < n && i < 64; ++i) {
    std::wstring line = L"\"" + std::wstring(exe) + L"\" instance";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                        &startup, &info)) {
      continue;
    }
    CloseHandle(info.hThread);
    processes[started] = info.hProcess;
    pids[started++] = info.dwProcessId;
  }
  for (const auto& [name, value] : saved) {
    SetEnvironmentVariableW(name.c_str(), value == L"\x1" ? nullptr : value.c_str());
  }
  std::string out = "{\"instances\":[";
  for (unsigned i = 0; i < started; ++i) {
    DWORD code = 0xFFFFFFFFu;
    if (parts[1] == L"wait") {
      WaitForSingleObject(processes[i], INFINITE);
      GetExitCodeProcess(processes[i], &code);
    }
    CloseHandle(processes[i]);
    out += (i > 0 ? ",[" : "[") + std::to_string(pids[i]) + "," + std::to_string(code) + "]";
  }
  out += "]}\n";
  DWORD written = 0;
  if (parts[1] == L"wait") {
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  }
}

BOOL WINAPI ignore_event(DWORD) { return TRUE; }

BOOL WINAPI exit_on_event(DWORD) {
  ExitProcess(static_cast<UINT>(std::wcstoul(env(L"PROBE_CTRL_EXIT").c_str(), nullptr, 0)));
}

DWORD start_and_wait(std::wstring command_line, bool wait, DWORD flags = 0) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, wait, flags | (wait ? 0 : DETACHED_PROCESS),
                      nullptr, nullptr, &startup, &info)) {
    return 0xFFFFFFFFu;
  }
  CloseHandle(info.hThread);
  DWORD code = 0;
  if (wait) {
    WaitForSingleObject(info.hProcess, INFINITE);
    GetExitCodeProcess(info.hProcess, &code);
  }
  CloseHandle(info.hProcess);
  return code;
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* module_path) {
  if (env(L"PROBE_IGNORE_CTRL") == L"1") SetConsoleCtrlHandler(ignore_event, TRUE);
  if (has_env(L"PROBE_CTRL_EXIT")) SetConsoleCtrlHandler(exit_on_event, TRUE);

  std::wstring unpack_dir = directory_of(module_path);
  wchar_t exe[4096];
  GetModuleFileNameW(nullptr, exe, 4096);

  std::string out = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) out += ',';
    json_string(out, argv[i]);
  }
  out += "]";
  field(out, "module", module_path);
  field(out, "unpack", unpack_dir);
  field(out, "exe", exe);
  field(out, "directory", env(L"VELTRA_ONEFILE_DIRECTORY"));
  field(out, "argv0", env(L"VELTRA_ORIGINAL_ARGV0"));
  field(out, "parent", env(L"VELTRA_ONEFILE_PARENT"));
  field(out, "time_us", env(L"VELTRA_ONEFILE_TIME_US"));
  field(out, "random", env(L"VELTRA_ONEFILE_RANDOM"));
  field(out, "has_start", has_env(L"VELTRA_ONEFILE_START") ? L"1" : L"0");
  field(out, "pid", std::to_wstring(GetCurrentProcessId()));
  if (env(L"PROBE_LIST") == L"1") {
    out += ",\"files\":{";
    bool first = true;
    list_files(out, unpack_dir, L"", first);
    out += "}";
  }
  if (has_env(L"PROBE_READ")) field(out, "read", read_text(unpack_dir + L"\\" + env(L"PROBE_READ")));

  std::wstring spawn = env(L"PROBE_SPAWN");
  if (!spawn.empty()) {
    SetEnvironmentVariableW(L"PROBE_SPAWN", nullptr);
    std::wstring line = spawn == L"1" ? L"\"" + std::wstring(exe) + L"\" nested" : spawn;
    DWORD code = start_and_wait(line, true);
    field(out, "nested_exit", std::to_wstring(code));
  }
  std::wstring spawn_crt = env(L"PROBE_SPAWN_CRT");
  // Only the first instance starts one. (The variable stays in the runtime's copy: under
  // Wine, _putenv would make the runtime copy the whole environment afresh.)
  if (!spawn_crt.empty() && !(argc > 1 && std::wcscmp(argv[1], L"nested") == 0)) {
    std::string path(spawn_crt.begin(), spawn_crt.end());
    const char* arguments[] = {path.c_str(), "nested", nullptr};
    intptr_t code = _spawnve(_P_WAIT, path.c_str(), arguments, _environ);
    field(out, "nested_exit", std::to_wstring(static_cast<long long>(code)));
  }
  std::wstring hold = env(L"PROBE_HOLD");
  if (!hold.empty()) {
    size_t split = hold.find(L';');
    std::wstring target = unpack_dir + L"\\" + hold.substr(0, split);
    std::wstring holder = hold.substr(split + 1);
    // PROBE_HOLD_OUTSIDE=1: the holder leaves the run's job, as a process of the run may ask
    // to; it is then not the run's.
    DWORD flags = env(L"PROBE_HOLD_OUTSIDE") == L"1" ? CREATE_BREAKAWAY_FROM_JOB : 0;
    // PROBE_HOLD_UNTIL=path: the holder lets go once the test makes that file, else after
    // four seconds. This process ends only once the file is held (the holder says so).
    std::wstring until = env(L"PROBE_HOLD_UNTIL");
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    std::wstring held = std::wstring(temp) + L"probe-held-" + std::to_wstring(GetCurrentProcessId());
    start_and_wait(L"\"" + holder + L"\" \"" + target + L"\" \"" + (until.empty() ? L"4000" : until) + L"\" - \"" +
                       held + L"\"",
                   false, flags);
    for (int i = 0; i < 6000 && GetFileAttributesW(held.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(20);
    DeleteFileW(held.c_str());
  }
  std::wstring link = env(L"PROBE_LINK");
  if (!link.empty()) {
    size_t split = link.find(L';');
    std::wstring name = unpack_dir + L"\\" + link.substr(0, split);
    std::wstring target = link.substr(split + 1);
    field(out, "link_made", make_link(name, target));
  }
  // PROBE_START=exe;HOW;ARGS: starts the unpack directory's exe with ARGS ({UNPACK} in them
  // stands for the unpack directory) and leaves it running. HOW: 1 with handle inheritance,
  // 0 without, b without and with CREATE_BREAKAWAY_FROM_JOB.
  std::wstring start_setting = env(L"PROBE_START");
  if (!start_setting.empty()) {
    size_t first = start_setting.find(L';');
    size_t second = start_setting.find(L';', first + 1);
    std::wstring how = start_setting.substr(first + 1, second - first - 1);
    std::wstring args = start_setting.substr(second + 1);
    for (size_t at; (at = args.find(L"{UNPACK}")) != std::wstring::npos;) args.replace(at, 8, unpack_dir);
    std::wstring line = L"\"" + unpack_dir + L"\\" + start_setting.substr(0, first) + L"\" " + args;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    DWORD flags = DETACHED_PROCESS | (how == L"b" ? CREATE_BREAKAWAY_FROM_JOB : 0);
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, how == L"1", flags, nullptr, nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
    } else {
      field(out, "start_failed", std::to_wstring(GetLastError()));
    }
  }
  out += "}\n";

  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  if (has_env(L"PROBE_REPORT_DIR")) {
    write_text(env(L"PROBE_REPORT_DIR") + L"\\" + std::to_wstring(GetCurrentProcessId()) + L".json", out);
  }
  std::wstring instances = env(L"PROBE_INSTANCES");
  if (!instances.empty()) start_instances(instances, exe);
  std::wstring detach = env(L"PROBE_DETACH");
  if (!detach.empty()) {
    SetEnvironmentVariableW(L"PROBE_DETACH", nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (CreateProcessW(nullptr, detach.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr,
                       &startup, &info)) {
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
    }
  }

  // PROBE_HELPER=holder.exe;held.txt;MS;DONE: a helper of the payload that holds a file of
  // it, started with handle inheritance. PROBE_LATER=holder.exe;data.txt;MS;DONE;INHERIT: one
  // that looks at a file of the payload MS milliseconds after this application has ended,
  // started with or without handle inheritance.
  for (const wchar_t* name : {L"PROBE_HELPER", L"PROBE_LATER"}) {
    std::wstring setting = env(name);
    if (setting.empty()) continue;
    bool later = std::wcscmp(name, L"PROBE_LATER") == 0;
    std::wstring parts[5];
    for (size_t i = 0, start = 0; i < 5; ++i) {
      size_t end = setting.find(L';', start);
      parts[i] = setting.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      start = end == std::wstring::npos ? setting.size() : end + 1;
    }
    std::wstring line = L"\"" + unpack_dir + L"\\" + parts[0] + L"\" " + (later ? L"-later " : L"") + L"\"" +
                        unpack_dir + L"\\" + parts[1] + L"\" " + parts[2] + L" \"" + parts[3] + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    BOOL inherit = later ? parts[4] == L"1" : TRUE;
    // A holder says when it holds its file: this process goes on only then.
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    std::wstring held = std::wstring(temp) + L"probe-helper-" + std::to_wstring(GetCurrentProcessId());
    if (!later) line += L" \"" + held + L"\"";
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, DETACHED_PROCESS, nullptr, nullptr, &startup,
                       &info)) {
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      for (int i = 0; !later && i < 6000 && GetFileAttributesW(held.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        Sleep(20);
      }
      DeleteFileW(held.c_str());
    }
  }
  if (env(L"PROBE_END_PARENT") == L"1") {
    HANDLE parent = OpenProcess(PROCESS_TERMINATE, FALSE, std::wcstoul(env(L"VELTRA_ONEFILE_PARENT").c_str(), nullptr, 10));
    if (parent != nullptr) TerminateProcess(parent, 1);
  }

  std::wstring ready = env(L"PROBE_READY_FILE");
  if (!ready.empty()) {
    HANDLE file = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  std::wstring go = env(L"PROBE_GO_FILE");
  for (int i = 0; !go.empty() && i < 6000 && GetFileAttributesW(go.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(20);
  if (has_env(L"PROBE_SLEEP_MS")) Sleep(static_cast<DWORD>(std::wcstoul(env(L"PROBE_SLEEP_MS").c_str(), nullptr, 10)));
  std::wstring done = env(L"PROBE_DONE_FILE");
  if (!done.empty()) {
    std::string text;
    if (has_env(L"PROBE_DONE_READ")) {
      for (wchar_t c : read_text(unpack_dir + L"\\" + env(L"PROBE_DONE_READ"))) text += static_cast<char>(c);
    }
    write_text(done, text);
  }
  return static_cast<int>(std::wcstoul(env(L"PROBE_EXIT").c_str(), nullptr, 0));
}
