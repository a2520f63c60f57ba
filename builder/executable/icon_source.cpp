#include "builder/executable/icon_source.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "builder/base/error.h"
#include "builder/executable/program_resources.h"
#include "builder/pe/pe_format.h"
#include "builder/pe/pe_image.h"

namespace onefile::pe {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A chunk: length (4, big-endian, at most 2^31 - 1), type (4), data, CRC (4) of type and data.
constexpr size_t kChunkOverhead = 12;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;
// IHDR's data: width (4), height (4), bit depth, colour type, compression, filter, interlace.
constexpr uint32_t kIhdrLength = 13;
// ICONDIR (6 bytes) and one 16-byte entry: the PNG follows at 22.
constexpr uint32_t kOneImageHeader = 6 + 16;

uint32_t get32_be(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// PNG's CRC-32 (ISO 3309, reflected polynomial 0xEDB88320).
uint32_t crc32(const unsigned char* p, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Bits per pixel of a colour type and bit depth PNG allows; 0 for any other pair.
unsigned bits_per_pixel(unsigned colour_type, unsigned depth) {
  auto one_of = [&](std::initializer_list<unsigned> depths) {
    for (unsigned d : depths) {
      if (d == depth) return true;
    }
    return false;
  };
  switch (colour_type) {
    case 0: return one_of({1, 2, 4, 8, 16}) ? depth : 0;      // grey
    case 2: return one_of({8, 16}) ? 3 * depth : 0;           // RGB
    case 3: return one_of({1, 2, 4, 8}) ? depth : 0;          // palette
    case 4: return one_of({8, 16}) ? 2 * depth : 0;           // grey and alpha
    case 6: return one_of({8, 16}) ? 4 * depth : 0;           // RGBA
    default: return 0;
  }
}

bool ends_with(std::string text, const char* tail) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

bytes png_icon_file(const bytes& png, const std::string& shown) {
  auto refuse = [&](const std::string& reason) { return usage_error(shown + ": not a PNG image: " + reason); };
  if (png.size() < sizeof kPngSignature || std::memcmp(png.data(), kPngSignature, sizeof kPngSignature) != 0) {
    throw refuse("no PNG signature");
  }
  // Every chunk is walked up to IEND, so that a file cut short is told here rather than
  // shown as a broken icon by Explorer.
  uint32_t width = 0, height = 0;
  unsigned bits = 0;
  bool ended = false;
  for (size_t at = sizeof kPngSignature; !ended;) {
    if (png.size() - at < kChunkOverhead) throw refuse("cut short (no IEND chunk)");
    uint32_t length = get32_be(png.data() + at);
    if (length > kMaxChunkLength) throw refuse("a chunk's length is out of range");
    if (png.size() - at - kChunkOverhead < length) throw refuse("cut short (no IEND chunk)");
    const unsigned char* type = png.data() + at + 4;
    const unsigned char* data = type + 4;
    bool first = at == sizeof kPngSignature;
    if (first != (std::memcmp(type, "IHDR", 4) == 0)) throw refuse("its first chunk is not IHDR");
    std::string name(reinterpret_cast<const char*>(type), 4);
    for (char& c : name) c = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c : '?';
    if (crc32(type, 4 + size_t{length}) != get32_be(data + length)) throw refuse("chunk " + name + "'s CRC is wrong");
    if (first) {
      if (length != kIhdrLength) throw refuse("its IHDR chunk is not 13 bytes");
      width = get32_be(data);
      height = get32_be(data + 4);
      bits = bits_per_pixel(data[9], data[8]);
      if (width == 0 || height == 0) throw refuse("IHDR gives a width or height of 0");
      if (bits == 0) throw refuse("IHDR gives no colour type and bit depth PNG allows");
      if (width > kMaxIconSide || height > kMaxIconSide) {
        throw usage_error(shown + ": a " + std::to_string(width) + "x" + std::to_string(height) +
                          " image; an icon image is at most 256x256");
      }
    }
    ended = name == "IEND";
    at += kChunkOverhead + length;
  }
  if (png.size() > kMaxChunkLength) throw refuse("larger than an icon image can be");
  bytes ico;
  put16(ico, 0);
  put16(ico, 1);  // an icon
  put16(ico, 1);  // one image
  ico.push_back(static_cast<unsigned char>(width == kMaxIconSide ? 0 : width));
  ico.push_back(static_cast<unsigned char>(height == kMaxIconSide ? 0 : height));
  ico.push_back(0);  // colours: none counted for a PNG image
  ico.push_back(0);  // reserved
  put16(ico, 1);     // planes
  put16(ico, static_cast<uint16_t>(bits));
  put32(ico, static_cast<uint32_t>(png.size()));
  put32(ico, kOneImageHeader);
  ico.insert(ico.end(), png.begin(), png.end());
  return ico;
}

bytes icon_file_from(const std::string& path, const bytes& contents, const std::string& shown) {
  if (ends_with(path, ".png")) return png_icon_file(contents, shown);
  if (ends_with(path, ".exe") || ends_with(path, ".dll")) {
    try {
      image checked(contents.data(), contents.size());
    } catch (const error& e) {
      throw usage_error(shown + ": not a program or DLL: " + e.what());
    }
    std::optional<bytes> ico = read_program_resources(contents.data(), contents.size()).icon_file;
    if (!ico) throw usage_error(shown + ": holds no icon (no icon group among its resources)");
    return *ico;
  }
  return contents;
}

}  // namespace onefile::pe
