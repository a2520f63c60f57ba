#include "builder/pe/pe_checksum.h"

#include <gtest/gtest.h>

#include "builder/base/builtin_stub.h"
#include "builder/pe/pe_image.h"
#include "builder/testing/test_support.h"

namespace onefile::pe {
namespace {

// The linker wrote the stub's CheckSum; summing the stub here must give the same value.
TEST(Checksum, AgreesWithTheLinker) {
  image stub(onefile_builtin_stub, onefile_builtin_stub_size);
  ASSERT_NE(stub.checksum(), 0u);
  EXPECT_EQ(file_checksum(onefile_builtin_stub, onefile_builtin_stub_size, stub.optional_header_offset() + 64),
            stub.checksum());
}

// Pieces of any length, odd ones included, sum as the whole does; so does a carry that
// must be folded back in (all words 0xFFFF).
TEST(Checksum, PiecesOfAnyLengthSumAsTheWhole) {
  for (const bytes& data : {testing::pattern(100001), bytes(70000, 0xFF)}) {
    checksum whole;
    whole.add(data.data(), data.size());
    for (size_t piece : {1u, 3u, 4u, 7u, 4096u}) {
      checksum pieces;
      for (size_t at = 0; at < data.size(); at += piece) {
        pieces.add(data.data() + at, std::min(piece, data.size() - at));
      }
      EXPECT_EQ(pieces.value(), whole.value()) << piece;
    }
  }
  checksum words;
  const unsigned char three[] = {0xFF, 0xFF, 0x02, 0x00, 0x01};  // 0xFFFF + 2 + 1, folded: 3
  words.add(three, sizeof three);
  EXPECT_EQ(words.value(), 3u + 5u);
}

}  // namespace
}  // namespace onefile::pe
