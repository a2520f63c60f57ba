// Icon sources (`--icon`): what becomes of an .ico in the executable is never larger than
// the file itself, plus the group's directory; a PNG image the builder takes becomes an
// icon file that the .ico reader takes in turn, the PNG its one image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "builder/base/error.h"
#include "builder/executable/icon_file.h"
#include "builder/executable/icon_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  onefile::bytes input(data, data + size);
  try {
    std::vector<onefile::pe::resource> out = onefile::pe::icon_resources(input, "fuzz.ico");
    size_t copied = 0;
    for (size_t i = 0; i + 1 < out.size(); ++i) copied += out[i].data.size();
    if (copied > size) abort();
  } catch (const onefile::error&) {
  }
  onefile::bytes ico;
  try {
    ico = onefile::pe::png_icon_file(input, "fuzz.png");
  } catch (const onefile::error&) {
    return 0;
  }
  try {
    std::vector<onefile::pe::resource> out = onefile::pe::icon_resources(ico, "fuzz.png");
    if (out.size() != 2 || out[0].data != input) abort();
  } catch (const onefile::error&) {
    abort();
  }
  return 0;
}
