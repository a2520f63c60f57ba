// A run-mode program's resources (`build --run`): its icon group and version texts are
// read from a file the user hands over. An icon made of them is never larger than the
// program, and a text taken is never longer than the program either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "builder/base/error.h"
#include "builder/executable/program_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    onefile::program_resources found = onefile::read_program_resources(data, size);
    if (found.icon_file && found.icon_file->size() > size + 6 + 16 * 65535) abort();
    for (const std::optional<std::string>* text : {&found.company, &found.product, &found.description}) {
      if (*text && (*text)->size() > size) abort();
    }
  } catch (const onefile::error&) {
  }
  return 0;
}
