#include "builder/executable/imports.h"

#include <gtest/gtest.h>

#include "builder/base/files.h"
#include "builder/base/utf.h"
#include "builder/testing/test_support.h"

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
      {"WINSPOOL.DRV", true},  // a DLL of Windows by any of its extensions
      {"msacm32.drv", true},
      {"hhctrl.ocx", true},
      {"appwiz.cpl", true},
      {"imaadp32.acm", true},
      {"ksproxy.ax", true},
      // Windows' own modules that Wine lacks: current Rust imports bcryptprimitives.dll.
      {"bcryptprimitives.dll", true},
      {"BCRYPTPRIMITIVES.DLL", true},
      {"d3dcompiler_47.dll", true},  // the one D3DCompiler that Windows carries
      {"cryptbase.dll", true},
      {"profapi.dll", true},
      {"windows.storage.dll", true},
      {"CoreMessaging.dll", true},
      {"winsqlite3.dll", true},
      {"dxcore.dll", true},
      {"webauthn.dll", true},
      {"mfc42u.dll", true},  // MFC 4.2 is Windows' own, unlike MFC 7 and later
      {"xinput1_4.dll", true},
      {"xinput9_1_0.dll", true},
      {"xaudio2_9.dll", true},
      {"msvcp_win.dll", true},  // Windows' private C++ library, not the redistributable's
      {"winex11.drv", false},  // Wine's own, not Windows'
      {"wined3d.dll", false},
      {"zlib1.dll", false},  // Wine carries it; Windows does not
      {"vulkan-1.dll", false},  // a graphics driver installs it
      {"libstdc++-6.dll", false},  // MinGW's runtime, when a module is linked without -static
      {"libgcc_s_seh-1.dll", false},
      {"libwinpthread-1.dll", false},
      // Redistributables: not part of Windows until an installer brings them, though a
      // machine's System32 often has them.
      {"vcruntime140.dll", false},
      {"VCRUNTIME140_1.dll", false},
      {"msvcp140.dll", false},
      {"msvcr100.dll", false},
      {"mfc140u.dll", false},
      {"atl80.dll", false},
      {"d3dx9_43.dll", false},
      {"xinput1_3.dll", false},
      {"xaudio2_7.dll", false},
      {"d3dcompiler_43.dll", false},
      {"xactengine3_7.dll", false},
      {"msxml4.dll", false},
      {"iisutil.dll", false},  // an optional feature's (IIS): MinGW has an import library for it
      {"twain_32.dll", false},  // Windows', but in the Windows folder, where imports are not looked for
      {"nosuchmodule.dll", false},
      {"kernel32", false},  // the file's name, not the module's
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_windows_system_dll(c.name), c.windows) << c.name;
}

// The two system folders hold the same modules but for WoW64's own layer (64-bit code) and
// Visual Basic 6's runtime (32-bit only).
TEST(Imports, WhichSystemFolderHasIt) {
  struct {
    const char* name;
    bool system32;
    bool syswow64;
  } cases[] = {
      {"kernel32.dll", true, true},
      {"bcryptprimitives.dll", true, true},
      {"wow64cpu.dll", true, false},
      {"MSVBVM60.DLL", false, true},
      {"api-ms-win-core-synch-l1-2-0.dll", true, true},
      {"vcruntime140.dll", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_windows_system_dll(c.name, system_folder::system32), c.system32) << c.name;
    EXPECT_EQ(is_windows_system_dll(c.name, system_folder::syswow64), c.syswow64) << c.name;
  }
}

TEST(Imports, KindsOfDllsNobodyProvides) {
  const std::pair<const char*, dll_kind> cases[] = {
      {"VCRUNTIME140.dll", dll_kind::visual_cpp_runtime},
      {"vcruntime140_1.dll", dll_kind::visual_cpp_runtime},
      {"MSVCP140.dll", dll_kind::visual_cpp_runtime},
      {"msvcp140_atomic_wait.dll", dll_kind::visual_cpp_runtime},
      {"MSVCR120.dll", dll_kind::visual_cpp_runtime},
      {"mfc140u.dll", dll_kind::visual_cpp_runtime},
      {"VCOMP140.DLL", dll_kind::visual_cpp_runtime},
      {"VCRUNTIME140D.dll", dll_kind::visual_cpp_debug_runtime},
      {"MSVCP140D.dll", dll_kind::visual_cpp_debug_runtime},
      {"ucrtbased.dll", dll_kind::visual_cpp_debug_runtime},
      {"libgcc_s_seh-1.dll", dll_kind::mingw_runtime},
      {"libstdc++-6.dll", dll_kind::mingw_runtime},
      {"libwinpthread-1.dll", dll_kind::mingw_runtime},
      {"libgomp-1.dll", dll_kind::mingw_runtime},
      {"msvcrt.dll", dll_kind::other},  // Windows' own, and no version number
      {"mfplat.dll", dll_kind::other},
      {"libcurl-4.dll", dll_kind::other},
      {"vcruntime140.exe", dll_kind::other},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(kind_of_dll(name), kind) << name;
}

// One warning per DLL nobody provides, however many modules import it; whether the
// application will not start without it depends on whether the module it starts from
// loads it (itself, or through packed DLLs it imports), not on which module comes first.
TEST(Imports, OneWarningPerMissingDllSaysWhoNeedsIt) {
  temp_dir work;
  struct module {
    const char16_t* name;
    std::vector<std::string> imports;
    std::vector<std::string> delayed;
  };
  auto warnings = [&](const std::vector<module>& modules, size_t start) {
    std::vector<packed_file> files;
    for (const module& m : modules) {
      std::string path = work.file(std::to_string(files.size()));
      testing::make_file(path, testing::importing_pe(true, m.imports, m.delayed));
      files.push_back({path, m.name});
    }
    return missing_import_warnings(files, start);
  };
  const std::string vc_advice =
      "; pack it (Microsoft lets the Visual C++ Redistributable's DLLs ship with an application), or have the "
      "machine install the Microsoft Visual C++ Redistributable";
  const std::string will_not_start =
      ", is neither packed nor part of Windows: unless the machine that runs the application has it, the "
      "application will not start";
  const std::string launcher_says = " (\"Error, load DLL. ([Error 126] Module not found.)\")";

  // Three modules import the same runtime; packed DLLs and Windows' own (any extension,
  // any case) are not named.
  EXPECT_EQ(warnings({{u"main.dll", {"KERNEL32.dll", "VCRUNTIME140.dll", "helper.DLL"}, {}},
                      {u"lib\\Helper.dll", {"vcruntime140.dll", "WINSPOOL.DRV"}, {}},
                      {u"plugins\\p.dll", {"VCRUNTIME140.dll", "libgcc_s_seh-1.dll"}, {}}},
                     0),
            (std::vector<std::string>{
                "VCRUNTIME140.dll, imported by main.dll and 2 other modules" + will_not_start + launcher_says +
                    vc_advice,
                "libgcc_s_seh-1.dll, needed by plugins\\p.dll, is neither packed nor part of Windows: the "
                "application starts without it, but unless the machine that runs it has it, that module fails to "
                "load; link statically (MinGW: -static) or pack it"}));

  // A packed DLL the start module imports loads with it, and what it needs is needed at
  // the start; the module named is that one, not the first importer.
  EXPECT_EQ(warnings({{u"main.dll", {"helper.dll"}, {}},
                      {u"a\\first.dll", {"libcurl-4.dll"}, {}},
                      {u"lib\\helper.dll", {"deep.dll"}, {}},
                      {u"lib\\deep.dll", {"libcurl-4.dll"}, {}}},
                     0),
            (std::vector<std::string>{"libcurl-4.dll, imported by lib\\deep.dll and 1 other module" + will_not_start +
                                      launcher_says + "; pack it"}));

  // Delay-loaded imports wait for their first call; in run mode the application starts
  // from its program (entry 2 here), and the launcher's own message is not the one seen.
  // What a Rust program imports from Windows beyond Wine's modules is not named.
  std::vector<std::string> run_mode = warnings({{u"onefile-run.dll", {"KERNEL32.dll"}, {}},
                                                {u"bin\\app.exe", {"MSVCP140D.dll", "bcryptprimitives.dll"},
                                                 {"extra.dll"}},
                                                {u"bin\\tool.exe", {"MSVCP140D.dll"}, {}}},
                                               1);
  ASSERT_EQ(run_mode.size(), 2u);
  EXPECT_EQ(run_mode[0], "MSVCP140D.dll, imported by bin\\app.exe and 1 other module" + will_not_start +
                             "; it is Visual C++'s debug runtime, which only machines with Visual Studio have: "
                             "pack a release build of the module");
  EXPECT_EQ(run_mode[1].rfind("extra.dll, needed by bin\\app.exe, is neither packed", 0), 0u) << run_mode[1];
}

// A 32-bit program's imports are read from its PE32 headers and looked up among SysWOW64's
// DLLs; the launcher's own 64-bit module beside it keeps System32's.
TEST(Imports, AnX86ProgramTakesWindowsDllsFromSysWow64) {
  temp_dir work;
  struct module {
    const char16_t* name;
    uint16_t machine;
    std::vector<std::string> imports;
  };
  std::vector<module> modules = {
      {u"onefile-run.dll", 0x8664, {"KERNEL32.dll", "MSVBVM60.DLL"}},  // SysWOW64 only: missing here
      {u"app32.exe", 0x014C, {"KERNEL32.dll", "MSVBVM60.DLL", "wow64cpu.dll", "own32.dll"}},
      {u"own32.dll", 0x014C, {"libgcc_s_dw2-1.dll"}},
  };
  std::vector<packed_file> files;
  for (const module& m : modules) {
    std::string path = work.file(std::to_string(files.size()));
    testing::make_file(path, testing::importing_pe(m.name != std::u16string(u"app32.exe"), m.imports, {}, m.machine));
    files.push_back({path, m.name});
  }
  std::vector<std::string> warnings = missing_import_warnings(files, 1);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].rfind("MSVBVM60.DLL, needed by onefile-run.dll, is neither packed", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("wow64cpu.dll, imported by app32.exe, is neither packed", 0), 0u) << warnings[1];
  EXPECT_EQ(warnings[2].rfind("libgcc_s_dw2-1.dll, imported by own32.dll, is neither packed", 0), 0u) << warnings[2];
}

}  // namespace
}  // namespace onefile
