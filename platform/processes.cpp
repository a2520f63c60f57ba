// Other processes: starting the application's, looking at one by its id, waiting for it
// and ending it; the jobs that end the run's processes with the launcher and count them;
// threads of the launcher's own that nobody waits for.
#include "platform/platform.h"

#include "platform/win32.h"  // before the other system headers, which need its definitions

#include <psapi.h>

#include <cstddef>
#include <cstdlib>

native_handle open_process_for_query(uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid);
  // Reading another process's memory is refused more often (a tracer, a sandbox) than a
  // look at what the system itself records of it.
  if (process == nullptr) process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  return process;
}

uint32_t process_image_name(native_handle process, wchar_t* buffer, uint32_t capacity) {
  DWORD length = K32GetModuleFileNameExW(process, nullptr, buffer, capacity);
  if (length != 0) return length;
  // The system's record of the image, which needs neither the process's memory nor more
  // than limited query rights.
  DWORD size = capacity;
  if (!QueryFullProcessImageNameW(process, 0, buffer, &size)) return 0;
  return size;
}

started_process start_process_suspended(const wchar_t* image, wchar_t* command_line, const wchar_t* directory,
                                        bool no_console_window) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // How the user asked the program's first window to be shown (a shortcut's "Run:
  // minimized", say) was said to this process; the application's window is the child's.
  STARTUPINFOW own = {};
  own.cb = sizeof own;
  GetStartupInfoW(&own);
  if ((own.dwFlags & STARTF_USESHOWWINDOW) != 0) {
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = own.wShowWindow;
  }
  PROCESS_INFORMATION info = {};
  // The launcher's own priority class, as a program started directly by whoever started
  // the launcher would have it (a `start /low`, a scheduled task below normal, a caller at
  // high): given outright, since without a class Windows would give high or above-normal
  // callers' children the normal class. 0 (the class cannot be read) leaves it to Windows.
  DWORD flags = GetPriorityClass(GetCurrentProcess()) | CREATE_SUSPENDED | (no_console_window ? CREATE_NO_WINDOW : 0);
  if (!CreateProcessW(image, command_line, nullptr, nullptr, TRUE, flags, nullptr, directory, &startup, &info)) {
    return started_process{nullptr, nullptr};
  }
  return started_process{info.hProcess, info.hThread};
}

namespace {

struct background_work {
  void (*work)();
};

DWORD WINAPI run_background_work(void* parameter) {
  background_work given = *static_cast<background_work*>(parameter);
  std::free(parameter);
  given.work();
  return 0;
}

}  // namespace

bool run_in_background(void (*work)()) {
  auto* given = static_cast<background_work*>(std::malloc(sizeof(background_work)));
  if (given == nullptr) return false;
  given->work = work;
  HANDLE thread = CreateThread(nullptr, 0, run_background_work, given, 0, nullptr);
  if (thread == nullptr) {
    std::free(given);
    return false;
  }
  CloseHandle(thread);
  return true;
}

bool resume_thread(native_handle thread) { return ResumeThread(thread) != static_cast<DWORD>(-1); }

namespace {

HANDLE run_job = nullptr;  // the run's processes; no limits (see place_in_lifetime_job)

}  // namespace

bool place_in_lifetime_job(native_handle process) {
  // The run's job first: a job a process joins while in another is nested inside that
  // one, and only the inner job may let the process's children go silently. Where jobs do
  // not nest (before Windows 8) the ending job alone is had, as it matters more.
  HANDLE outer = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION keep = {};
  // A process may still leave on purpose (CREATE_BREAKAWAY_FROM_JOB), as it could before.
  keep.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (outer != nullptr && SetInformationJobObject(outer, JobObjectExtendedLimitInformation, &keep, sizeof keep) &&
      AssignProcessToJobObject(outer, process)) {
    run_job = outer;
  } else if (outer != nullptr) {
    CloseHandle(outer);
  }
  HANDLE job = CreateJobObjectW(nullptr, nullptr);  // not inheritable: the child holds no handle to it
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !AssignProcessToJobObject(job, process)) {
    CloseHandle(job);
    return false;
  }
  return true;  // the handle is closed by the system when this process ends, which ends the child
}

namespace {

constexpr DWORD kConsoleHostEndMs = 1000;

// Processes of the system's own that a process of the run may have caused to start, and
// so sit in its job, without being the application's:
//  - a console host (a console made for a program started without a window, say): it
//    serves its console's processes and ends a moment after the last of them, which
//    count by themselves while they live;
//  - the desktop's shell, which Wine starts on demand from the first process that makes a
//    window, and which then stays for the whole session (on Windows, an explorer.exe that
//    a program starts hands its work to the running shell and ends).
enum class system_host { none, console, shell };

system_host system_host_of(HANDLE process) {
  static wchar_t console[MAX_PATH + 16];
  static wchar_t shell[MAX_PATH + 16];
  static wchar_t windows_shell[MAX_PATH + 16];
  if (console[0] == L'\0') {
    UINT length = GetSystemDirectoryW(console, MAX_PATH);
    UINT windows_length = GetSystemWindowsDirectoryW(windows_shell, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || windows_length == 0 || windows_length >= MAX_PATH) return system_host::none;
    lstrcpyW(shell, console);
    lstrcatW(console, L"\\conhost.exe");
    lstrcatW(shell, L"\\explorer.exe");
    lstrcatW(windows_shell, L"\\explorer.exe");
  }
  wchar_t image[MAX_PATH + 16];
  DWORD size = MAX_PATH + 16;
  if (!QueryFullProcessImageNameW(process, 0, image, &size)) return system_host::none;
  if (lstrcmpiW(image, console) == 0) return system_host::console;
  if (lstrcmpiW(image, shell) == 0 || lstrcmpiW(image, windows_shell) == 0) return system_host::shell;
  return system_host::none;
}

}  // namespace

uint32_t run_processes_alive(native_handle hold) {
  if (run_job == nullptr) return 0;
  constexpr DWORD kMaxListed = 4096;
  // JOBOBJECT_BASIC_PROCESS_ID_LIST with room for the ids: its own declaration has room
  // for one, and a loop over more than that would be read by the compiler as never
  // going past the first.
  struct {
    DWORD assigned;
    DWORD listed;
    ULONG_PTR pids[kMaxListed];
  } static ids;
  static_assert(offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) == offsetof(decltype(ids), pids));
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
  bool listed = QueryInformationJobObject(run_job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr) != 0;
  if (!listed) {
    // More than the list holds (or no list to be had): alive if the count says so, with
    // no process to hand the hold to.
    if (!QueryInformationJobObject(run_job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr)) {
      return 0;
    }
    return accounting.ActiveProcesses;
  }
  uint32_t alive = 0;
  static HANDLE hosts[kMaxListed];
  DWORD host_count = 0;
  for (DWORD i = 0; i < ids.listed && i < kMaxListed; ++i) {
    DWORD pid = static_cast<DWORD>(ids.pids[i]);
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
      // Listed, yet not to be opened: it counts, without a hold of its own.
      if (GetLastError() == ERROR_ACCESS_DENIED) ++alive;
      continue;
    }
    system_host host = system_host::none;
    if (WaitForSingleObject(process, 0) != WAIT_TIMEOUT || (host = system_host_of(process)) == system_host::shell) {
      CloseHandle(process);
    } else if (host == system_host::console) {
      hosts[host_count++] = process;
    } else {
      ++alive;
      HANDLE remote = nullptr;
      // Inheritable, as the run's own hold is: what the process starts later with handle
      // inheritance holds the directory too, after this launcher has ended.
      if (hold != nullptr) DuplicateHandle(GetCurrentProcess(), hold, process, &remote, 0, TRUE, DUPLICATE_SAME_ACCESS);
      CloseHandle(process);
    }
  }
  // With nothing of the run left, its console hosts are ending: they may still hold what
  // the process they served inherited (the directory among it), so they are given a
  // moment to be gone. Alongside a living process they do not matter.
  for (DWORD i = 0; i < host_count; ++i) {
    if (alive == 0) WaitForSingleObject(hosts[i], kConsoleHostEndMs);
    CloseHandle(hosts[i]);
  }
  return alive;
}

bool wait_for_process(native_handle process, uint32_t milliseconds) {
  return WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
}

bool process_exit_code(native_handle process, uint32_t* code) {
  DWORD value = 0;
  if (!GetExitCodeProcess(process, &value)) return false;
  *code = value;
  return true;
}

void terminate_process(native_handle process, uint32_t exit_code) { TerminateProcess(process, exit_code); }

bool process_is_running(uint32_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

bool process_running_since(uint32_t pid, int64_t time_100ns) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  FILETIME created, exited, kernel, user;
  if (running && GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    int64_t started = static_cast<int64_t>((static_cast<uint64_t>(created.dwHighDateTime) << 32) |
                                           created.dwLowDateTime);
    running = started <= time_100ns;
  }
  CloseHandle(process);
  return running;
}

namespace {

// The creator's id as the kernel records it (NtQueryInformationProcess' basic
// information); 0 when it cannot be read.
uint32_t creator_of(HANDLE process) {
  // PROCESS_BASIC_INFORMATION as ntdll fills it; only the creator's id is read.
  struct basic_information {
    LONG exit_status;
    void* peb;
    ULONG_PTR affinity;
    LONG base_priority;
    ULONG_PTR unique_process_id;
    ULONG_PTR inherited_from_unique_process_id;
  };
  using query_fn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static query_fn query = nullptr;
  if (query == nullptr) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr) query = function_cast<query_fn>(GetProcAddress(ntdll, "NtQueryInformationProcess"));
  }
  if (query == nullptr) return 0;
  basic_information info = {};
  ULONG length = 0;
  if (query(process, 0 /* ProcessBasicInformation */, &info, sizeof info, &length) < 0) return 0;
  return static_cast<uint32_t>(info.inherited_from_unique_process_id);
}

}  // namespace

uint32_t creator_process_id() { return creator_of(GetCurrentProcess()); }

bool look_at_process_origin(uint32_t pid, process_origin* origin) {
  HANDLE process = pid == 0 ? GetCurrentProcess()
                            : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  FILETIME created, exited, kernel, user;
  // Ended: its id may be taken by another process the moment the last handle goes.
  bool seen = WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
              GetProcessTimes(process, &created, &exited, &kernel, &user);
  if (seen) {
    origin->creator = creator_of(process);
    origin->created_100ns =
        static_cast<int64_t>((static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
  }
  if (pid != 0) CloseHandle(process);
  return seen;
}

native_handle duplicate_handle(native_handle handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}
