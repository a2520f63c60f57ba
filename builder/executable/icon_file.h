// An .ico file turned into the resources Windows shows as a program's icon: each image as
// an RT_ICON (ids 1..n) and the directory of them as RT_GROUP_ICON 1.
#pragma once

#include <string>
#include <vector>

#include "builder/executable/resource_section.h"
#include "builder/base/files.h"

namespace onefile::pe {

// Throws `error` naming `shown` and the reason when `ico` is not an icon file: no ICO
// header, no images, an image outside the file, an image that is neither PNG nor a
// device-independent bitmap.
std::vector<resource> icon_resources(const bytes& ico, const std::string& shown);

}  // namespace onefile::pe
