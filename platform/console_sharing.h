// Whether a console program this process starts would share its console: a header of its
// own, since run mode's module (a DLL that links none of platform/) asks it too.
#pragma once

#include "platform/win32.h"

#include <winternl.h>

// Attached to a console, or holding Wine's console of a Unix shell: a program started from
// a shell under Wine gets the shell's terminal as its console, which no conhost serves (the
// list of attached processes is empty), and the console programs it starts share that
// terminal; the marker is the process parameters' console handle, (HANDLE)-4, which they
// inherit. Asked of the list alone, such a launcher would give its program a hidden
// console of its own, a whole conhost process that a direct start does not make.
inline bool console_to_share() {
  DWORD process = 0;
  if (GetConsoleProcessList(&process, 1) != 0) return true;
  // The process block from the thread block (gs:0x60), read directly: NtCurrentTeb()'s
  // intrinsic trips GCC 12's array-bounds warning.
  const PEB* peb = nullptr;
  __asm__("movq %%gs:0x60, %0" : "=r"(peb));
  const RTL_USER_PROCESS_PARAMETERS* parameters = peb->ProcessParameters;
  return parameters != nullptr && parameters->Reserved2[0] == reinterpret_cast<void*>(static_cast<intptr_t>(-4));
}
