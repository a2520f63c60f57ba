#include "launcher/entry_names.h"

#include <cstddef>

#include "payload/entry_name.h"
#include "payload/format.h"

// The launcher's wide characters are UTF-16 units; the host's, where the fuzz targets build
// this file, are wider and hold the same units.
static_assert(sizeof(wchar_t) >= sizeof(char16_t), "the launcher's wide characters hold UTF-16 units");

bool is_safe_entry_name(const wchar_t* name) {
  // The shared rule reads char16_t; the units are copied rather than reinterpreted.
  char16_t units[kEntryNameCapacity];
  size_t length = 0;
  for (; name[length] != L'\0'; ++length) {
    if (length + 1 == kEntryNameCapacity) return false;
    units[length] = static_cast<char16_t>(name[length]);
  }
  return check_entry_name(units, length).fault == entry_name_fault::none;
}
