/*
 * Checks content_hash against reference XXH64 values, then checks that feeding the same bytes in
 * pieces of any size never changes the result.
 */
#include "payload/content_hash.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> out(n);
  // Bytes i*7+3 modulo 256, varied enough that a dropped or reordered byte changes the hash.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 7 + 3);
  return out;
}

uint64_t hash_of(const unsigned char* p, size_t n) {
  content_hash h;
  h.add(p, n);
  return h.value();
}

// Reference values from xxhsum -H64 on the same bytes: each length takes another path
// through the stripes and the tail.
TEST(ContentHash, MatchesXxh64) {
  auto bytes = pattern(1000);
  struct {
    const char* text;
    size_t length;
    uint64_t expected;
  } cases[] = {
      {"", 0, 0xef46db3751d8e999ull},
      {"a", 1, 0xd24ec4f1a98c6e5bull},
      {"abc", 3, 0x44bc2cf5ad770999ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_of(reinterpret_cast<const unsigned char*>(c.text), c.length), c.expected) << c.text;
  }
  struct {
    size_t length;
    uint64_t expected;
  } lengths[] = {{31, 0xa2aa5f33cc4a6119ull}, {32, 0x23c3c17ef790fd97ull}, {100, 0xa61f8d4c170fe531ull},
                 {1000, 0x5f235fa033f1a3fbull}};
  for (const auto& c : lengths) EXPECT_EQ(hash_of(bytes.data(), c.length), c.expected) << c.length;
}

TEST(ContentHash, PiecesInAnySizesHashAsTheWhole) {
  auto bytes = pattern(1000);
  for (size_t piece : {1, 5, 31, 32, 33, 64, 999}) {
    content_hash h;
    // The last piece is cut to what remains; with 999, one add of 999 bytes is followed by one add
    // of 1 byte.
    for (size_t at = 0; at < bytes.size(); at += piece) h.add(bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(h.value(), 0x5f235fa033f1a3fbull) << piece;
  }
}

}  // namespace
