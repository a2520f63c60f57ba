// The 64-bit hash a cache record keeps of each file's bytes (XXH64, seed 0): enough to
// tell a file whose bytes never reached the disk (zeros, or what the disk held before)
// from the one that was written. Not a defence against anyone who can write the folder.
//
// Plain code for both sides: no allocation, no library.
#pragma once

#include <cstddef>
#include <cstdint>

class content_hash {
 public:
  void add(const void* data, size_t length);
  uint64_t value() const;

 private:
  uint64_t lanes_[4] = {0x9E3779B185EBCA87ull + 0xC2B2AE3D27D4EB4Full, 0xC2B2AE3D27D4EB4Full, 0,
                        0 - 0x9E3779B185EBCA87ull};
  unsigned char stripe_[32] = {};
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};
