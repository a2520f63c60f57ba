// The payload block: constant data in the executable's read-only data, with its length,
// both fixed when the executable is linked (the builder generates the object that
// defines them). The launcher never opens its own file to find it.
#pragma once

#include <cstdint>

extern "C" {
extern const unsigned char onefile_payload_block[];
extern const uint64_t onefile_payload_block_size;
}
