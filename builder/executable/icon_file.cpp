#include "builder/executable/icon_file.h"

#include <algorithm>

#include <cstring>

#include "builder/base/error.h"
#include "builder/pe/pe_format.h"

namespace onefile::pe {
namespace {

// ICONDIR: reserved 0, type 1 (icon; 2 is a cursor), count; then 16-byte entries of
// width, height, colours, reserved, planes, bit count, bytes in the image, offset.
constexpr size_t kIconDirSize = 6;
constexpr size_t kIconEntrySize = 16;
// The group resource keeps the entry's first 12 bytes and puts the RT_ICON id (16 bits)
// where the file has the offset (32 bits).
constexpr size_t kGroupEntrySize = 14;
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kBitmapInfoHeaderSize = 40;

}  // namespace

std::vector<resource> icon_resources(const bytes& ico, const std::string& shown) {
  auto refuse = [&](const std::string& reason) -> usage_error { return usage_error(shown + ": not an icon file: " + reason); };
  if (ico.size() < kIconDirSize || get16(ico.data()) != 0 || get16(ico.data() + 2) != 1) {
    throw refuse("no ICO header (reserved 0, type 1)");
  }
  size_t count = get16(ico.data() + 4);
  if (count == 0) throw refuse("it holds no images");
  if (ico.size() < kIconDirSize + count * kIconEntrySize) throw refuse("its directory of images is cut short");

  // Each image has bytes of its own: images that share bytes would each be copied into
  // the executable, and a small file could name one large image thousands of times.
  std::vector<std::pair<uint64_t, size_t>> extents;  // (offset, image) by offset
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* entry = ico.data() + kIconDirSize + i * kIconEntrySize;
    extents.push_back({get32(entry + 12), i});
  }
  std::sort(extents.begin(), extents.end());
  for (size_t k = 1; k < extents.size(); ++k) {
    size_t before = extents[k - 1].second;
    uint64_t before_end = extents[k - 1].first + get32(ico.data() + kIconDirSize + before * kIconEntrySize + 8);
    if (extents[k].first < before_end) {
      size_t a = std::min(before, extents[k].second), b = std::max(before, extents[k].second);
      throw refuse("images " + std::to_string(a + 1) + " and " + std::to_string(b + 1) + " share bytes");
    }
  }

  std::vector<resource> out;
  bytes group;
  put16(group, 0);
  put16(group, 1);
  put16(group, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* entry = ico.data() + kIconDirSize + i * kIconEntrySize;
    uint32_t size = get32(entry + 8);
    uint32_t offset = get32(entry + 12);
    std::string which = "image " + std::to_string(i + 1);
    if (size == 0 || offset > ico.size() || ico.size() - offset < size) {
      throw refuse(which + " lies outside the file");
    }
    const unsigned char* image = ico.data() + offset;
    bool png = size >= sizeof kPngSignature && std::memcmp(image, kPngSignature, sizeof kPngSignature) == 0;
    bool bitmap = size >= kBitmapInfoHeaderSize && get32(image) == kBitmapInfoHeaderSize;
    if (!png && !bitmap) throw refuse(which + " is neither PNG nor a bitmap");
    uint16_t id = static_cast<uint16_t>(i + 1);
    out.push_back({kResourceIcon, id, bytes(image, image + size)});
    group.insert(group.end(), entry, entry + 12);
    put16(group, id);
  }
  static_assert(kGroupEntrySize == 12 + 2);
  out.push_back({kResourceGroupIcon, 1, group});
  return out;
}

}  // namespace onefile::pe
