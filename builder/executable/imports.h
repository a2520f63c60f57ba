// What a packed module needs from elsewhere: the DLLs it imports, and which of them the
// launcher's child can count on. Its main module and every packed DLL and program are
// loaded with the search limited to the module's folder, the unpack directory and the
// system folder, so an import that is neither packed nor Windows' own fails at run time
// with "Error, load DLL. ([Error 126] Module not found.)" (or the program's own failure):
// `build` warns about it instead, naming both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "builder/pe/pe_image.h"

namespace onefile {

// A DLL an image imports, as the image spells its name; `delayed`: from the delay-load
// table, so that it is loaded at the first call into it, not with the image.
struct imported_dll {
  std::string name;
  bool delayed = false;
};

// The DLLs `image` imports, ordinary and delay-loaded, in the order the import tables list
// them. Names that do not lie inside the file are passed over.
std::vector<imported_dll> imported_dlls(const pe::image& image);

// The system folder a program's imports come from: System32 for a 64-bit program, SysWOW64
// for a 32-bit one on 64-bit Windows.
enum class system_folder { system32, syswow64 };

// Whether a stock Windows 10 or 11 provides the DLL `name` (any letter case) in `folder`: an
// API set (api-ms-win-*, ext-ms-*, which Windows resolves itself) or a module of the folder by
// any extension Windows gives a DLL (.dll, .drv, .ocx, .cpl, ...: the list checked in as
// system_dlls.inc, made by scripts/gen-system-dlls.py, which says where each name comes
// from). Redistributable runtimes (Visual C++'s, DirectX's extras) are not Windows' own.
bool is_windows_system_dll(std::string_view name, system_folder folder = system_folder::system32);

// What a DLL that nobody provides is, for the advice a warning gives.
enum class dll_kind { other, visual_cpp_runtime, visual_cpp_debug_runtime, mingw_runtime };
dll_kind kind_of_dll(std::string_view name);

// One warning per DLL that a packed module imports (a file whose name ends in .dll or .exe
// and that is an x86-64 or x86 PE image) and that is neither packed (any packed file of
// that name, in any letter case) nor Windows' own (System32's for an x86-64 module,
// SysWOW64's for an x86 one), in the order the modules first import them. It
// says how many modules import the DLL and names the first; whether the application will
// not start without it (the module at `start`, the one it starts from, or a packed DLL
// that module loads with itself, imports it) or only the modules that need it fail to
// load; and the advice that fits the DLL's kind. `files` holds each packed file's path on
// disk and its name in the payload, '\' separated; `start` indexes it (0, the main module,
// or run mode's program).
struct packed_file {
  std::string path;
  std::u16string name;
};
std::vector<std::string> missing_import_warnings(const std::vector<packed_file>& files, size_t start);

}  // namespace onefile
