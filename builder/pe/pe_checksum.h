// The optional header's CheckSum as Windows computes it (imagehlp's CheckSumMappedFile,
// and what linkers write): the file as 16-bit little-endian words, the CheckSum field
// itself taken as zero, added with the carry folded back in, then the file's length
// added. Fed piece by piece, so that a large payload is summed while it is written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace onefile::pe {

class checksum {
 public:
  // Adds the file's next `size` bytes. Pieces may have any length.
  void add(const unsigned char* data, size_t size);
  // The CheckSum of everything added, for a file whose CheckSum field held zero.
  uint32_t value() const;

 private:
  uint64_t sum_ = 0;
  uint64_t length_ = 0;
};

// The CheckSum of a whole file; the four bytes at `checksum_offset` count as zero.
uint32_t file_checksum(const unsigned char* data, size_t size, size_t checksum_offset);

}  // namespace onefile::pe
