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

// The names of the DLLs `image` imports, ordinary and delay-loaded, as the image spells
// them, in the order the import tables list them. Names that do not lie inside the file
// are passed over.
std::vector<std::string> imported_dlls(const pe::image& image);

// Whether Windows itself provides the DLL `name` (any letter case): an API set
// (api-ms-win-*, ext-ms-*) or a file of the standard system folder (the list checked in
// as system_dlls.inc, see scripts/gen-system-dlls.py).
bool is_windows_system_dll(std::string_view name);

// One warning per import of a packed module (a file whose name ends in .dll or .exe and
// that is an x86-64 PE image) that is neither packed (any packed file of that name, in
// any letter case) nor Windows' own. `files` holds each packed file's path on disk and
// its name in the payload, '\' separated.
struct packed_file {
  std::string path;
  std::u16string name;
};
std::vector<std::string> missing_import_warnings(const std::vector<packed_file>& files);

}  // namespace onefile
