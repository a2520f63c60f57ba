// The one place that includes <windows.h>. Everything outside platform/ talks to the
// system through the plain functions of platform.h.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0602  // AddDllDirectory and LOAD_LIBRARY_SEARCH_* are declared from 8 on
#endif

#include <windows.h>

// GetProcAddress returns FARPROC; converting it to the real signature goes through here
// so that -Wcast-function-type stays on everywhere else.
template <typename Function>
Function function_cast(FARPROC proc) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}
