// How the text targets read their input: UTF-16LE units (an odd last byte is dropped), cut
// into fields at each U+0000. There is always at least one field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

template <class String>
std::vector<String> utf16_fields(const uint8_t* data, size_t size) {
  using unit_type = typename String::value_type;
  std::vector<String> fields(1);
  for (size_t i = 0; i + 1 < size; i += 2) {
    auto unit = static_cast<unit_type>(data[i] | data[i + 1] << 8);
    if (unit == 0) {
      fields.emplace_back();
    } else {
      fields.back() += unit;
    }
  }
  return fields;
}
