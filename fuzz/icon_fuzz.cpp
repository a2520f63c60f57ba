// Icon files (`--icon`): what becomes of one in the executable is never larger than the
// file itself, plus the group's directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "builder/base/error.h"
#include "builder/executable/icon_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  onefile::bytes ico(data, data + size);
  try {
    std::vector<onefile::pe::resource> out = onefile::pe::icon_resources(ico, "fuzz.ico");
    size_t copied = 0;
    for (size_t i = 0; i + 1 < out.size(); ++i) copied += out[i].data.size();
    if (copied > size) abort();
  } catch (const onefile::error&) {
  }
  return 0;
}
