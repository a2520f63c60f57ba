#include "builder/pe/pe_checksum.h"

#include <algorithm>
#include <cstring>

namespace onefile::pe {
namespace {

// Folding the carries back in at the end gives the same value as folding after every
// word: both are the sum modulo 0xFFFF, 0 only when every word is 0.
uint32_t fold(uint64_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

}  // namespace

void checksum::add(const unsigned char* data, size_t size) {
  if (size == 0) return;
  if (length_ % 2 != 0) {  // the high byte of a word begun by the previous piece
    sum_ += static_cast<uint64_t>(data[0]) << 8;
    ++data;
    --size;
    ++length_;
  }
  length_ += size;
  // Four bytes at a time: a sum of 32-bit little-endian values is a sum of 16-bit words
  // modulo 0xFFFF. Runs of 16 MiB keep the 64-bit sum far from overflow without a check
  // in the loop, which the compiler can then vectorise.
  constexpr size_t kRun = size_t{1} << 24;
  size_t i = 0;
  while (size - i >= 4) {
    size_t end = i + std::min(kRun, (size - i) & ~size_t{3});
    uint64_t sum = 0;
    for (; i < end; i += 4) {
      uint32_t value;
      std::memcpy(&value, data + i, 4);
      sum += value;
    }
    sum_ = fold(fold(sum_) + fold(sum));
  }
  uint64_t rest = 0;
  for (; i + 2 <= size; i += 2) rest += static_cast<uint64_t>(data[i] | data[i + 1] << 8);
  if (i < size) rest += data[i];
  sum_ = fold(fold(sum_) + fold(rest));
}

uint32_t checksum::value() const { return fold(sum_) + static_cast<uint32_t>(length_); }

uint32_t file_checksum(const unsigned char* data, size_t size, size_t checksum_offset) {
  checksum sum;
  sum.add(data, checksum_offset);
  static const unsigned char zero[4] = {};
  sum.add(zero, 4);
  sum.add(data + checksum_offset + 4, size - checksum_offset - 4);
  return sum.value();
}

}  // namespace onefile::pe
