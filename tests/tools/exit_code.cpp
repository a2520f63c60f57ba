// Runs the command line in ONEFILE_COMMAND_LINE with inherited handles, waits for it and
// writes its full 32-bit exit code, in decimal, to the file ONEFILE_EXIT_CODE_FILE.
// (Wine's Linux-side exit status keeps only 8 bits.) Exits 0 unless the start failed.
// With ONEFILE_TEMP set, the command runs with TMP and TEMP set to it (Wine sets both
// from its registry at every start, so they cannot simply be passed in from Linux), and
// with ONEFILE_LOCALAPPDATA set, LOCALAPPDATA set to it (the same holds for that one).
//
// ONEFILE_TERMINATE_AT_CALL=N: the command's process (not the processes it starts) runs
// under this one as its debugger, with breakpoints on CreateFileW and
// SetFileInformationByHandle, and is ended by TerminateProcess (exit code 0xDEAD) as it
// enters its Nth call of either (N from 1), before that call does anything, as a crash
// would end it there. N=0 ends it never. With ONEFILE_CALL_COUNT_FILE set too, the number
// of calls it entered is written there. The point of the end is thus a step of the
// program's own work (each file it opens or writes, each rename), the same on a fast
// machine and a loaded one, where a timer's would not be.
#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <cwchar>

// Console events are for the program under test; this one outlives them to report its
// exit code. (A handler, not SetConsoleCtrlHandler(NULL, TRUE): that would be inherited.)
static BOOL WINAPI outlive_console_events(DWORD) { return TRUE; }


namespace {

// Where a function starts in the debugged process: at the same offset into the module
// that holds it (kernelbase.dll; kernel32.dll forwards there) as in this process.
uintptr_t remote_address(HANDLE process, void* local) {
  HMODULE local_module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(local), &local_module)) {
    return 0;
  }
  wchar_t local_name[MAX_PATH];
  if (K32GetModuleBaseNameW(GetCurrentProcess(), local_module, local_name, MAX_PATH) == 0) return 0;
  HMODULE modules[1024];
  DWORD needed = 0;
  if (!K32EnumProcessModules(process, modules, sizeof modules, &needed)) return 0;
  for (DWORD i = 0; i < needed / sizeof modules[0] && i < 1024; ++i) {
    wchar_t name[MAX_PATH];
    if (K32GetModuleBaseNameW(process, modules[i], name, MAX_PATH) != 0 && _wcsicmp(name, local_name) == 0) {
      return reinterpret_cast<uintptr_t>(modules[i]) +
             (reinterpret_cast<uintptr_t>(local) - reinterpret_cast<uintptr_t>(local_module));
    }
  }
  return 0;
}

bool write_code_byte(HANDLE process, uintptr_t address, BYTE value) {
  void* at = reinterpret_cast<void*>(address);
  DWORD old = 0;
  if (!VirtualProtectEx(process, at, 1, PAGE_EXECUTE_READWRITE, &old)) return false;
  SIZE_T written = 0;
  bool ok = WriteProcessMemory(process, at, &value, 1, &written) && written == 1;
  VirtualProtectEx(process, at, 1, old, &old);
  FlushInstructionCache(process, at, 1);
  return ok;
}

// The calls counted: every file the program opens or creates, and every change through a
// handle it holds (a rename, a deletion), each counted as it is entered.
const char* const kCountedCalls[] = {"CreateFileW", "SetFileInformationByHandle"};
constexpr int kCounted = sizeof kCountedCalls / sizeof kCountedCalls[0];

// Runs the debugged process `info` until it ends, ending it at the `terminate_at`th counted
// call (never when 0). Returns the number of calls entered, or -1 when a breakpoint could
// not be set.
long run_to_call(const PROCESS_INFORMATION& info, unsigned long terminate_at) {
  constexpr BYTE kBreakpoint = 0xCC;
  uintptr_t address[kCounted] = {};
  BYTE original[kCounted] = {};
  bool armed = false, failed = false;
  long calls = 0;
  // Threads stepping over an original instruction, its breakpoint lifted meanwhile.
  struct step {
    DWORD thread;
    int breakpoint;
  } stepping[64];
  int steppers = 0;
  auto end_it = [&] {
    failed = true;
    TerminateProcess(info.hProcess, 0xDEAD);
  };
  for (;;) {
    DEBUG_EVENT event = {};
    if (!WaitForDebugEvent(&event, INFINITE)) return -1;
    DWORD status = DBG_CONTINUE;
    bool ours = event.dwProcessId == info.dwProcessId;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        uintptr_t at = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
        int hit = -1;
        for (int i = 0; armed && i < kCounted; ++i) {
          if (at == address[i]) hit = i;
        }
        if (!ours) {
          status = DBG_EXCEPTION_NOT_HANDLED;
        } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !armed) {
          // The loader's breakpoint: every module the program imports is mapped now.
          armed = true;
          HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
          for (int i = 0; i < kCounted && !failed; ++i) {
            address[i] = remote_address(info.hProcess, reinterpret_cast<void*>(GetProcAddress(kernel32, kCountedCalls[i])));
            SIZE_T got = 0;
            if (address[i] == 0 ||
                !ReadProcessMemory(info.hProcess, reinterpret_cast<void*>(address[i]), &original[i], 1, &got) ||
                got != 1 || !write_code_byte(info.hProcess, address[i], kBreakpoint)) {
              end_it();
            }
          }
        } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT && hit >= 0) {
          ++calls;
          if (terminate_at != 0 && static_cast<unsigned long>(calls) == terminate_at) {
            TerminateProcess(info.hProcess, 0xDEAD);
            break;
          }
          // On through the original instruction, then the breakpoint back.
          HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, event.dwThreadId);
          CONTEXT context = {};
          context.ContextFlags = CONTEXT_CONTROL;
          if (thread == nullptr || !GetThreadContext(thread, &context) || steppers == 64 ||
              !write_code_byte(info.hProcess, address[hit], original[hit])) {
            end_it();
          } else {
            context.Rip = address[hit];
            context.EFlags |= 0x100;  // the trap flag: one instruction, then a single-step event
            SetThreadContext(thread, &context);
            stepping[steppers++] = {event.dwThreadId, hit};
          }
          if (thread != nullptr) CloseHandle(thread);
        } else if (record.ExceptionCode == EXCEPTION_SINGLE_STEP) {
          int found = -1;
          for (int i = 0; i < steppers; ++i) {
            if (stepping[i].thread == event.dwThreadId) found = i;
          }
          if (found < 0) {
            status = DBG_EXCEPTION_NOT_HANDLED;
            break;
          }
          int lifted = stepping[found].breakpoint;
          stepping[found] = stepping[--steppers];
          bool still_lifted = false;  // another thread may be stepping over the same one
          for (int i = 0; i < steppers; ++i) still_lifted = still_lifted || stepping[i].breakpoint == lifted;
          if (!still_lifted) write_code_byte(info.hProcess, address[lifted], kBreakpoint);
        } else {
          status = DBG_EXCEPTION_NOT_HANDLED;  // the program's own, for its own handlers
        }
        break;
      }
      default:
        break;
    }
    bool ended = event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT && ours;
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    if (ended) return failed ? -1 : calls;
  }
}

}  // namespace

int wmain() {
  SetConsoleCtrlHandler(outlive_console_events, TRUE);
  static wchar_t command_line[32768];
  wchar_t code_file[4096];
  if (GetEnvironmentVariableW(L"ONEFILE_COMMAND_LINE", command_line, 32768) == 0 ||
      GetEnvironmentVariableW(L"ONEFILE_EXIT_CODE_FILE", code_file, 4096) == 0) {
    std::fputs("exit_code: ONEFILE_COMMAND_LINE and ONEFILE_EXIT_CODE_FILE must be set\n", stderr);
    return 125;
  }
  wchar_t temp[4096];
  if (GetEnvironmentVariableW(L"ONEFILE_TEMP", temp, 4096) != 0) {
    SetEnvironmentVariableW(L"TMP", temp);
    SetEnvironmentVariableW(L"TEMP", temp);
    SetEnvironmentVariableW(L"ONEFILE_TEMP", nullptr);
  }
  wchar_t local_app_data[4096];
  if (GetEnvironmentVariableW(L"ONEFILE_LOCALAPPDATA", local_app_data, 4096) != 0) {
    SetEnvironmentVariableW(L"LOCALAPPDATA", local_app_data);
    SetEnvironmentVariableW(L"ONEFILE_LOCALAPPDATA", nullptr);
  }
  // ONEFILE_MARKER_SELF=1: a parent marker naming this process, a live process of another
  // program.
  wchar_t marker_self[8];
  if (GetEnvironmentVariableW(L"ONEFILE_MARKER_SELF", marker_self, 8) != 0) {
    wchar_t pid[16];
    swprintf(pid, 16, L"%lu", GetCurrentProcessId());
    SetEnvironmentVariableW(L"VELTRA_ONEFILE_PARENT", pid);
    SetEnvironmentVariableW(L"ONEFILE_MARKER_SELF", nullptr);
  }
  wchar_t terminate_at[16], count_file[4096];
  bool debug = GetEnvironmentVariableW(L"ONEFILE_TERMINATE_AT_CALL", terminate_at, 16) != 0;
  bool count = GetEnvironmentVariableW(L"ONEFILE_CALL_COUNT_FILE", count_file, 4096) != 0;
  SetEnvironmentVariableW(L"ONEFILE_TERMINATE_AT_CALL", nullptr);
  SetEnvironmentVariableW(L"ONEFILE_CALL_COUNT_FILE", nullptr);
  SetEnvironmentVariableW(L"ONEFILE_COMMAND_LINE", nullptr);
  SetEnvironmentVariableW(L"ONEFILE_EXIT_CODE_FILE", nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, debug ? DEBUG_ONLY_THIS_PROCESS : 0, nullptr,
                      nullptr, &startup, &info)) {
    std::fprintf(stderr, "exit_code: CreateProcessW failed: %lu\n", GetLastError());
    return 126;
  }
  if (debug) {
    long calls = run_to_call(info, std::wcstoul(terminate_at, nullptr, 10));
    if (calls < 0) {
      std::fputs("exit_code: could not set the breakpoints in the program\n", stderr);
      return 124;
    }
    if (count) {
      FILE* out = _wfopen(count_file, L"w");
      if (out == nullptr) return 127;
      std::fprintf(out, "%ld\n", calls);
      std::fclose(out);
    }
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  FILE* out = _wfopen(code_file, L"w");
  if (out == nullptr) return 127;
  std::fprintf(out, "%lu\n", code);
  std::fclose(out);
  return 0;
}
