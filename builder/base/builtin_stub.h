// What the builder carries inside itself (builtin_stub.S): the launcher stub of the
// build it belongs to, and the application manifest every executable gets.
#pragma once

#include <cstdint>

extern "C" {
extern const unsigned char onefile_builtin_stub[];
extern const uint64_t onefile_builtin_stub_size;
extern const unsigned char onefile_builtin_manifest[];
extern const uint64_t onefile_builtin_manifest_size;
extern const unsigned char onefile_builtin_runner[];  // run mode's main module (runner/)
extern const uint64_t onefile_builtin_runner_size;
}
