/*
 * Tests png_icon_file and icon_file_from. The helpers build PNG files chunk by chunk, with CRCs
 * computed bit by bit rather than by the reader's table. The tests compare the exact .ico bytes
 * made from each PNG, the exact message for each refused input, and the reader each extension
 * picks.
 */
#include "builder/executable/icon_source.h"

#include <gtest/gtest.h>

#include "builder/base/error.h"
#include "builder/executable/icon_file.h"
#include "builder/pe/pe_format.h"
#include "builder/testing/test_support.h"

namespace onefile::pe {
namespace {

// PNG lengths and IHDR fields are big-endian, unlike the ICO directory.
void put32_be(bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// A PNG chunk with its CRC, computed bit by bit (the reader uses a table).
void chunk(bytes& out, const char* type, const bytes& data) {
  put32_be(out, static_cast<uint32_t>(data.size()));
  // The CRC covers the 4 type bytes and the data, but not the length.
  bytes covered(type, type + 4);
  covered.insert(covered.end(), data.begin(), data.end());
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : covered) {
    crc ^= byte;
    // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied only on a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  out.insert(out.end(), covered.begin(), covered.end());
  put32_be(out, crc ^ 0xFFFFFFFFu);
}

bytes ihdr(uint32_t width, uint32_t height, unsigned char depth = 8, unsigned char colour = 6) {
  bytes data;
  put32_be(data, width);
  put32_be(data, height);
  // Depth and colour type come first, then compression, filter and interlace, all 0. The defaults,
  // depth 8 and colour type 6 (RGBA), give 32 bits per pixel.
  data.insert(data.end(), {depth, colour, 0, 0, 0});
  return data;
}

// Signature, IHDR, an IDAT (its pixels are Windows' to decode, not read here) and IEND.
bytes png(const bytes& header = ihdr(16, 16)) {
  bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  chunk(out, "IHDR", header);
  // png_icon_file checks only this chunk's CRC.
  chunk(out, "IDAT", testing::pattern(30));
  chunk(out, "IEND", {});
  return out;
}

TEST(IconSource, APngBecomesAOneImageIcon) {
  const struct {
    bytes header;
    unsigned char width, height;  // as the directory stores them
    uint16_t bits;
  } cases[] = {
      {ihdr(16, 16), 16, 16, 32},
      {ihdr(48, 32, 8, 2), 48, 32, 24},
      {ihdr(256, 256, 16, 6), 0, 0, 64},  // 256 is stored as 0
      {ihdr(1, 255, 4, 3), 1, 255, 4},
  };
  for (const auto& c : cases) {
    bytes image = png(c.header);
    bytes ico = png_icon_file(image, "app.png");
    // This is the ICONDIR (0, 1, 1) and then the entry: width, height, colours 0, reserved 0,
    // planes 1 and the bit count, low byte first. For example, 16-bit RGBA gives 4 × 16 = 64 bits,
    // and palette depth 4 gives 4.
    bytes expected = {0, 0, 1, 0, 1, 0, c.width, c.height, 0, 0, 1, 0,
                      static_cast<unsigned char>(c.bits), static_cast<unsigned char>(c.bits >> 8)};
    put32(expected, static_cast<uint32_t>(image.size()));
    // The PNG follows the 6-byte header and the single 16-byte entry.
    put32(expected, 22);
    expected.insert(expected.end(), image.begin(), image.end());
    EXPECT_EQ(ico, expected);
    // What it makes is an icon file the rest of the builder takes, the PNG its one image.
    std::vector<resource> resources = icon_resources(ico, "app.png");
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].data, image);
  }
}

TEST(IconSource, RefusesWhatIsNoPngOrTooLargeSayingWhy) {
  bytes cut = png();
  // Losing IEND's last CRC byte leaves that chunk one byte short of fitting.
  cut.pop_back();
  bytes no_end = png();
  // IEND is 12 bytes with no data; without it the file ends after IDAT, and the loop finds too few
  // bytes for another chunk.
  no_end.resize(no_end.size() - 12);
  bytes idat_first = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The chunk is well formed but not IHDR, so the first-chunk check refuses it.
  chunk(idat_first, "IDAT", testing::pattern(4));
  bytes bad_crc = png();
  // Byte 16 begins the width (signature 8, length 4, type 4), so byte 19 is its low byte. Flipping
  // it leaves the stored CRC wrong.
  bad_crc[8 + 8 + 3] ^= 1;  // the width
  bytes long_ihdr = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Fourteen bytes with a correct CRC, so the length check, not the CRC check, refuses it.
  chunk(long_ihdr, "IHDR", bytes(14, 1));
  bytes huge_length = png();
  // A high byte of 0xFF puts IHDR's length above 2^31 - 1.
  huge_length[8] = 0xFF;
  bytes signature_only = png();
  // Nothing follows the signature, so fewer than 12 bytes remain for a chunk.
  signature_only.resize(8);
  bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
  const std::pair<bytes, std::string> cases[] = {
      {{}, "not a PNG image: no PNG signature"},
      {jpeg, "not a PNG image: no PNG signature"},
      {signature_only, "not a PNG image: cut short (no IEND chunk)"},
      {cut, "not a PNG image: cut short (no IEND chunk)"},
      {no_end, "not a PNG image: cut short (no IEND chunk)"},
      {idat_first, "not a PNG image: its first chunk is not IHDR"},
      {bad_crc, "not a PNG image: chunk IHDR's CRC is wrong"},
      {long_ihdr, "not a PNG image: its IHDR chunk is not 13 bytes"},
      {huge_length, "not a PNG image: a chunk's length is out of range"},
      {png(ihdr(0, 16)), "not a PNG image: IHDR gives a width or height of 0"},
      {png(ihdr(16, 16, 4, 6)), "not a PNG image: IHDR gives no colour type and bit depth PNG allows"},
      {png(ihdr(257, 16)), "a 257x16 image; an icon image is at most 256x256"},
      {png(ihdr(256, 100000)), "a 256x100000 image; an icon image is at most 256x256"},
  };
  for (const auto& [image, reason] : cases) {
    try {
      png_icon_file(image, "x.png");
      ADD_FAILURE() << reason;
    } catch (const usage_error& e) {
      // Unlike the icon_file test, the whole message must match.
      EXPECT_EQ(std::string(e.what()), "x.png: " + reason);
    }
  }
}

// The extension says what the file is, in any letter case; a program or DLL gives its
// first icon group, and one without (or no PE file at all) is refused.
TEST(IconSource, TheExtensionChoosesTheReader) {
  bytes image = png();
  // An upper-case ".PNG" still picks the PNG reader, and the folder in the path plays no part.
  EXPECT_EQ(icon_file_from("a/App.PNG", image, "App.PNG"), png_icon_file(image, "App.PNG"));
  bytes ico = testing::pattern(40);
  // The 40 pattern bytes are no icon, yet they come back unchanged, since any other extension is
  // passed through as it is.
  EXPECT_EQ(icon_file_from("app.ico", ico, "app.ico"), ico);  // icon_resources judges it
  EXPECT_EQ(icon_file_from("app", ico, "app"), ico);
  const std::pair<std::string, std::string> refused[] = {
      {"tool.exe", "tool.exe: not a program or DLL: not a PE file (no MZ header)"},
      {"lib.DLL", "lib.DLL: not a program or DLL: not a PE file (no MZ header)"},
  };
  for (const auto& [name, message] : refused) {
    try {
      // The text fails pe::image's check, and its message is wrapped after "not a program or DLL:
      // ".
      icon_file_from(name, testing::text_bytes("text"), name);
      ADD_FAILURE() << name;
    } catch (const usage_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  try {
    // This PE file passes pe::image's check but has no icon group among its resources.
    icon_file_from("plain.dll", testing::minimal_pe(0x8664, true, {"run_code"}), "plain.dll");
    ADD_FAILURE();
  } catch (const usage_error& e) {
    EXPECT_EQ(std::string(e.what()), "plain.dll: holds no icon (no icon group among its resources)");
  }
}

}  // namespace
}  // namespace onefile::pe
