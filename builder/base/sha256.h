// SHA-256 (FIPS 180-4), for the identity of a payload block.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace onefile {

std::array<uint8_t, 32> sha256(std::string_view data);

}  // namespace onefile
