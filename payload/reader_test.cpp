#include "payload/reader.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeaderSize
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "payload/format.h"

namespace {

using bytes = std::vector<unsigned char>;

struct frame_options {
  bool checksum = false;
  int level = 3;
};

bytes compress(const bytes& stream, frame_options options = {}) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  bytes frame(ZSTD_compressBound(stream.size()) + 64);
  ZSTD_inBuffer in = {stream.data(), stream.size(), 0};
  ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
  size_t left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
  EXPECT_EQ(left, 0u);
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  return frame;
}

// "QZY", the frame, zero padding to a multiple of 8, the trailer.
bytes with_header(const bytes& frame, size_t frame_bytes) {
  bytes block(kPayloadHeaderSize + frame_bytes);
  std::memcpy(block.data(), kPayloadHeader, kPayloadHeaderSize);
  std::copy(frame.begin(), frame.begin() + frame_bytes, block.begin() + kPayloadHeaderSize);
  return block;
}

bytes make_block(const bytes& frame) {
  bytes block = with_header(frame, frame.size());
  while (block.size() % kPayloadAlignment != 0) block.push_back(0);
  uint64_t before = block.size();
  for (int i = 0; i < 8; ++i) block.push_back(static_cast<unsigned char>(before >> (8 * i)));
  return block;
}

bytes pattern(size_t size, unsigned seed = 7) {
  bytes out(size);
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<unsigned char>(x >> 16);
  }
  return out;
}

bytes read_bytes(size_t n) {
  bytes out(n);
  read_payload(out.data(), n);
  return out;
}

bytes slice(const bytes& b, size_t from, size_t n) { return bytes(b.begin() + from, b.begin() + from + n); }

// The block must outlive the reader: tests keep it in a static.
void open_block(const bytes& block) {
  static bytes kept;
  kept = block;
  set_payload_block(kept.data(), kept.size());
  open_payload();
}

// Words of a small vocabulary: literals that the encoder codes with Huffman tables
// (four streams, the decoder's fast loops), between matches.
bytes text_like(size_t size) {
  static const char* const words[] = {"onefile ", "launcher ", "payload ", "window ", "decoder ",
                                      "entry ",   "Windows ",  "\r\n",    "0x1f2e ", "run_code "};
  bytes out;
  uint32_t x = 99;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 10];
    out.insert(out.end(), w, w + std::strlen(w));
    for (uint32_t k = (x >> 8) % 4; k > 0; --k) out.push_back(static_cast<unsigned char>('a' + (x >> (10 + 4 * k)) % 26));
  }
  out.resize(size);
  return out;
}

TEST(PayloadReader, AnySequenceOfReadSizesGivesTheStream) {
  // Reads through the window, straight into the caller's memory (large reads once the
  // window is used up), and both within one read; each pattern repeats to the end.
  constexpr size_t w = kPayloadWindowSize, d = kPayloadDirectReadSize;
  struct {
    const char* what;
    std::vector<size_t> sizes;
  } patterns[] = {
      {"small reads only", {1000}},
      {"straddling two windows: ten from each", {w - 10, 20, 3 * w}},
      {"a small read, then a large one that drains the window first", {10, 2 * w + 7}},
      {"either side of the direct size", {d, d - 1, d + 1, 1}},
      {"one read of everything", {SIZE_MAX}},
  };
  struct {
    const char* what;
    bytes stream;
  } streams[] = {{"incompressible", pattern(3 * w + 5)}, {"text-like", text_like(9 * w + 3)}};
  for (auto& s : streams) {
    bytes block = make_block(compress(s.stream));
    for (auto& p : patterns) {
      open_block(block);
      bytes got;
      for (size_t i = 0; got.size() < s.stream.size(); ++i) {
        size_t n = std::min(p.sizes[i % p.sizes.size()], s.stream.size() - got.size());
        bytes piece = read_bytes(n);
        got.insert(got.end(), piece.begin(), piece.end());
      }
      EXPECT_TRUE(got == s.stream) << s.what << ", " << p.what;
      close_payload();
    }
  }
}

TEST(PayloadReader, ZeroByteReadDecodesNothing) {
  // A frame that any decode call would reject: a zero-byte read must not notice.
  bytes block = {'Q', 'Z', 'Y', 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 0};
  open_block(block);
  read_payload(nullptr, 0);
  close_payload();
}

TEST(PayloadReader, FinishAcceptsACompleteChecksummedFrame) {
  bytes stream = pattern(200000);
  open_block(make_block(compress(stream, {true, 3})));
  EXPECT_EQ(read_bytes(stream.size()), stream);
  finish_payload();
  close_payload();
}

using PayloadReaderDeathTest = ::testing::Test;

TEST(PayloadReaderDeathTest, HeaderMismatchOnEachByte) {
  bytes good = make_block(compress(pattern(100)));
  for (size_t i = 0; i < kPayloadHeaderSize; ++i) {
    bytes bad = good;
    bad[i] ^= 0x20;  // "QZY" -> "qZY", "QzY", "QZy"
    EXPECT_EXIT(open_block(bad), ::testing::ExitedWithCode(2), "") << "byte " << i;
  }
  EXPECT_EXIT(open_block(bytes{'Q', 'Z'}), ::testing::ExitedWithCode(2), "");
}

TEST(PayloadReaderDeathTest, TruncatedFrameFailsAtTheFirstReadThatNeedsTheMissingBytes) {
  bytes stream = pattern(5 * kPayloadWindowSize);
  bytes frame = compress(stream);
  bytes cut = with_header(frame, frame.size() / 2);
  EXPECT_EXIT(
      {
        open_block(cut);
        bytes head = read_bytes(1000);  // the start of the frame is intact
        if (head != slice(stream, 0, 1000)) std::exit(9);
        read_bytes(stream.size() - 1000);
      },
      ::testing::ExitedWithCode(2), "");
}

TEST(PayloadReaderDeathTest, OutputHeldWhenTheInputRunsOutIsStillDelivered) {
  // Cut at a block boundary: the first decode call flushes the first block into the
  // window (full), then decodes the second one, which takes the last input byte, and
  // holds its output. Only the full window says there is more to get; the input is gone.
  // (At the end of a whole frame libzstd keeps a byte of input back itself, and a real
  // block keeps its padding and trailer unread, so no other case shows this.)
  bytes stream = pattern(3 * kPayloadWindowSize);
  bytes frame = compress(stream);
  size_t cut = ZSTD_frameHeaderSize(frame.data(), frame.size());
  ASSERT_FALSE(ZSTD_isError(cut));
  for (int block = 0; block < 2; ++block) {
    uint32_t header = frame[cut] | frame[cut + 1] << 8 | frame[cut + 2] << 16;
    uint32_t type = header >> 1 & 3, size = header >> 3;
    ASSERT_EQ(header & 1, 0u) << "the first two blocks are not the last";
    cut += 3 + (type == 1 ? 1 : size);  // an RLE block carries one byte
  }
  bytes block = with_header(frame, cut);
  size_t two_blocks = 2 * kPayloadWindowSize;
  // Read in one piece (straight into the caller's memory) and in small pieces (through
  // the window): either way it is the full output that says there is more to get.
  for (size_t piece : {two_blocks, size_t{1000}}) {
    EXPECT_EXIT(
        {
          open_block(block);
          bytes got;
          while (got.size() < two_blocks) {
            bytes next = read_bytes(std::min(piece, two_blocks - got.size()));
            got.insert(got.end(), next.begin(), next.end());
          }
          if (got != slice(stream, 0, two_blocks)) std::exit(9);
          std::fputs("both blocks delivered\n", stderr);
          read_bytes(1);  // the third block is cut off
        },
        ::testing::ExitedWithCode(2), "both blocks delivered")
        << "pieces of " << piece;
  }
}

TEST(PayloadReaderDeathTest, ReadPastTheEndOfTheStream) {
  bytes stream = pattern(1000);
  EXPECT_EXIT(
      {
        open_block(make_block(compress(stream)));
        if (read_bytes(stream.size()) != stream) std::exit(9);
        read_bytes(1);
      },
      ::testing::ExitedWithCode(2), "");
}

TEST(PayloadReaderDeathTest, FinishRejectsDamageAfterTheEndMarker) {
  bytes stream = pattern(200000);
  bytes frame = compress(stream, {true, 3});
  bytes wrong_checksum = frame;
  if (!wrong_checksum.empty()) wrong_checksum[wrong_checksum.size() - 1] ^= 1;
  bytes no_checksum_end = frame;
  no_checksum_end.resize(frame.size() - 4);  // the checksum itself cut off
  struct {
    const char* what;
    bytes block;
    size_t read;
  } cases[] = {
      {"stream bytes after the end", make_block(frame), stream.size() - 10},
      {"checksum mismatch", make_block(wrong_checksum), stream.size()},
      {"checksum cut off", make_block(no_checksum_end), stream.size()},
  };
  for (auto& c : cases) {
    EXPECT_EXIT(
        {
          open_block(c.block);
          read_bytes(c.read);
          finish_payload();
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), "")
        << c.what;
  }
}

TEST(PayloadReaderDeathTest, FinishWithoutChecksumKeepsThePlainContract) {
  // No checksum: reading stops at the end marker, whatever follows in the stream.
  bytes stream = pattern(5000);
  EXPECT_EXIT(
      {
        open_block(make_block(compress(stream)));
        read_bytes(100);
        finish_payload();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
