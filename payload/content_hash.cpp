/*
 * Computes XXH64 with seed 0 in pieces. add runs each complete 32-byte stripe through the four
 * lanes and keeps a partial stripe in stripe_. value then mixes the lanes, the total length and
 * the buffered bytes without changing any state, so it can be read between adds. Pieces of any
 * size hash like their concatenation.
 */
#include "payload/content_hash.h"

#include <cstring>

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

uint64_t rotl(uint64_t x, int r) { return x << r | x >> (64 - r); }

// Little-endian whatever the host: byte 7 is shifted in first and ends up as the highest byte.
uint64_t read64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint32_t read32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t lane_round(uint64_t lane, uint64_t input) { return rotl(lane + input * kPrime2, 31) * kPrime1; }

uint64_t merge(uint64_t h, uint64_t lane) { return (h ^ lane_round(0, lane)) * kPrime1 + kPrime4; }

void stripe(uint64_t (&lanes)[4], const unsigned char* p) {
  for (int i = 0; i < 4; ++i) lanes[i] = lane_round(lanes[i], read64(p + 8 * i));
}

}  // namespace

void content_hash::add(const void* data, size_t length) {
  if (length == 0) return;
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += length;
  // A partial stripe is completed first. With 10 bytes buffered and 40 added, 22 complete the
  // stripe and run it, and the remaining 18 are buffered again.
  if (buffered_ > 0) {
    size_t take = 32 - buffered_ < length ? 32 - buffered_ : length;
    std::memcpy(stripe_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    length -= take;
    if (buffered_ < 32) return;
    stripe(lanes_, stripe_);
    buffered_ = 0;
  }
  for (; length >= 32; p += 32, length -= 32) stripe(lanes_, p);
  std::memcpy(stripe_, p, length);
  buffered_ = length;
}

uint64_t content_hash::value() const {
  uint64_t h = 0;
  // The lanes change only once 32 bytes have arrived, so below that the lane mix is skipped.
  if (total_ >= 32) {
    h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
    for (uint64_t lane : lanes_) h = merge(h, lane);
  } else {
    h = lanes_[2] + kPrime5;  // the third lane is still the seed
  }
  h += total_;
  // The tail is just the 0 to 31 bytes still buffered, taken 8, then 4, then 1 at a time; 13 left
  // means one 8-byte step, one 4-byte step and one single byte.
  const unsigned char* p = stripe_;
  size_t left = buffered_;
  for (; left >= 8; p += 8, left -= 8) h = rotl(h ^ lane_round(0, read64(p)), 27) * kPrime1 + kPrime4;
  if (left >= 4) {
    h = rotl(h ^ static_cast<uint64_t>(read32(p)) * kPrime1, 23) * kPrime2 + kPrime3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; ++p, --left) h = rotl(h ^ *p * kPrime5, 11) * kPrime1;
  // Final avalanche: the shifts and multiplies spread every bit over the whole result.
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}
