// The clocks: the system time, the performance counter, when the system started; and
// sleeping.
#include "platform/platform.h"

#include "platform/win32.h"

int64_t system_time_100ns() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

int64_t performance_counter() {
  LARGE_INTEGER value;
  value.QuadPart = 0;
  QueryPerformanceCounter(&value);
  return value.QuadPart;
}

int64_t system_boot_time_100ns() {
  // SYSTEM_TIMEOFDAY_INFORMATION as ntdll fills it; only the boot time is read.
  struct time_of_day {
    LARGE_INTEGER boot_time;
    LARGE_INTEGER current_time;
    LARGE_INTEGER time_zone_bias;
    ULONG time_zone_id;
    ULONG reserved;
    ULONGLONG boot_time_bias;
    ULONGLONG sleep_time_bias;
  };
  using query_fn = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = ntdll != nullptr ? function_cast<query_fn>(GetProcAddress(ntdll, "NtQuerySystemInformation")) : nullptr;
  if (query == nullptr) return 0;
  time_of_day info = {};
  ULONG length = 0;
  if (query(3 /* SystemTimeOfDayInformation */, &info, sizeof info, &length) < 0 || length < sizeof(LARGE_INTEGER)) {
    return 0;
  }
  return info.boot_time.QuadPart > 0 ? info.boot_time.QuadPart : 0;
}

void sleep_ms(uint32_t milliseconds) { Sleep(milliseconds); }
