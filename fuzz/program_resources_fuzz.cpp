// A run-mode program's headers and resources (`build --run`): what kind of program it is
// (its machine, PE32 or PE32+, a .NET runtime header), its icon group and version texts,
// read from a file the user hands over, and the execution level from its manifest (the
// builder's XML reader). An icon made of them is never larger than the program, a text
// taken is never longer than the program either, and a level taken is one of the three.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "builder/base/error.h"
#include "builder/executable/manifest.h"
#include "builder/executable/program_resources.h"
#include "builder/pe/pe_image.h"
#include "builder/pe/program_kind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    onefile::pe::image exe(data, size);
    if (onefile::pe::describe(onefile::pe::read_program_kind(exe)).empty()) abort();
  } catch (const onefile::error&) {
  }
  try {
    onefile::program_resources found = onefile::read_program_resources(data, size);
    if (found.icon_file && found.icon_file->size() > size + 6 + 16 * 65535) abort();
    for (const std::optional<std::string>* text :
         {&found.company, &found.product, &found.description, &found.copyright}) {
      if (*text && (*text)->size() > size) abort();
    }
    if (found.execution_level && !onefile::is_execution_level(*found.execution_level)) abort();
    // The same bytes as a manifest of the shipper's own (--manifest): one the checker
    // refuses has no level to read.
    std::string_view xml(reinterpret_cast<const char*>(data), size);
    if (!onefile::manifest_problem(xml).empty() && onefile::manifest_execution_level(xml)) abort();
  } catch (const onefile::error&) {
  }
  return 0;
}
