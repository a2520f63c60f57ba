// The main-module check `build` makes: PE headers, sections, the export directory.
#include <cstddef>
#include <cstdint>

#include "builder/base/error.h"
#include "builder/executable/main_module_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    onefile::check_main_module_image(data, size, "fuzz.dll");
  } catch (const onefile::error&) {
  }
  return 0;
}
