#include "builder/executable/imports.h"

#include <gtest/gtest.h>

namespace onefile {
namespace {

TEST(Imports, WhatWindowsItselfProvides) {
  struct {
    const char* name;
    bool windows;
  } cases[] = {
      {"KERNEL32.dll", true},
      {"msvcrt.dll", true},
      {"ucrtbase.dll", true},
      {"api-ms-win-crt-runtime-l1-1-0.dll", true},  // API sets, whatever their number
      {"API-MS-Win-Core-Synch-L1-2-0.DLL", true},
      {"ext-ms-win-gdi-draw-l1-1-0.dll", true},
      {"libstdc++-6.dll", false},  // MinGW's runtime, when a module is linked without -static
      {"libgcc_s_seh-1.dll", false},
      {"libwinpthread-1.dll", false},
      {"vcruntime140.dll", false},  // a redistributable, not part of Windows
      {"msvcp140.dll", false},
      {"d3dx9_43.dll", false},
      {"kernel32", false},  // the file's name, not the module's
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_windows_system_dll(c.name), c.windows) << c.name;
}

}  // namespace
}  // namespace onefile
