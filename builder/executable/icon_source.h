// What --icon may name, each made the bytes of an .ico file for icon_resources: an .ico
// as it is, a PNG image as a one-image icon (Windows reads PNG images in icons since
// Vista), or a program or DLL, whose first icon group and its images are taken.
#pragma once

#include <string>

#include "builder/base/files.h"

namespace onefile::pe {

// The largest icon image Windows shows; an icon directory stores 256 as 0.
constexpr uint32_t kMaxIconSide = 256;

// An .ico holding `png` as its only image, sized from its IHDR chunk. Throws a usage
// error naming `shown` when `png` is no PNG image (no signature, IHDR not first, a
// chunk's CRC wrong, cut short before IEND) or is larger than 256x256.
bytes png_icon_file(const bytes& png, const std::string& shown);

// The .ico bytes of `contents`, the file `path`, told by its extension in any letter
// case: ".png" an image, ".exe" or ".dll" a program or DLL (a usage error when it is no
// PE file or holds no icon), anything else an .ico file, returned as it is.
bytes icon_file_from(const std::string& path, const bytes& contents, const std::string& shown);

}  // namespace onefile::pe
