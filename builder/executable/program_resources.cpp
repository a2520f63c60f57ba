/*
 * Reads an executable's icon, version texts and manifest back out of its PE image. resource_tree
 * walks the section's type, name and language directories by section-relative offsets, each
 * bounds-checked against the directory size and mapped to a file offset through pe::image.
 * icon_file_of rebuilds an .ico from the group icon and its RT_ICON images, and read_version walks
 * the VS_VERSION_INFO node tree for string texts and fixed version numbers. Each lookup yields
 * nullopt on malformed data, and read_program_resources catches `error`, so a broken section
 * leaves fields empty.
 */
#include "builder/executable/program_resources.h"

#include <algorithm>
#include <vector>

#include "builder/base/error.h"
#include "builder/pe/pe_format.h"
#include "builder/pe/pe_image.h"
#include "builder/executable/manifest.h"
#include "builder/executable/resource_section.h"
#include "builder/executable/version_resource.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

constexpr size_t kResourceDirectory = 2;
// In a directory entry's offset this bit marks a subdirectory; without it the offset points at a
// 16-byte data entry.
constexpr uint32_t kHighBit = 0x80000000u;
// Longest version text kept, in UTF-16 units; a longer one counts as absent.
constexpr size_t kMaxTextUnits = 4000;

// The resource tree (type, name, language) inside the section at `base` (an RVA).
class resource_tree {
 public:
  // Holds a reference to `exe`, so the tree must not outlive the image.
  resource_tree(const pe::image& exe, uint32_t base, uint32_t size) : exe_(exe), base_(base), size_(size) {}

  // The first leaf under `type` (the lowest-ordered name, then language), or nullopt.
  // With `id`, that name exactly.
  std::optional<std::pair<const unsigned char*, size_t>> find(uint16_t type, std::optional<uint16_t> id = {}) const {
    // Offset 0 is the root directory; its entries are keyed by resource type.
    std::optional<uint32_t> names = child(0, type);
    if (!names) return std::nullopt;
    std::optional<uint32_t> languages = id ? child(*names, *id) : first_child(*names);
    if (!languages) return std::nullopt;
    std::optional<uint32_t> leaf = first_child(*languages);
    // A leaf must be a data entry; a set high bit here would mean a fourth directory level, which
    // is refused.
    if (!leaf || (*leaf & kHighBit) != 0) return std::nullopt;
    const unsigned char* entry = at(*leaf, 16);
    if (entry == nullptr) return std::nullopt;
    // The data entry holds an image RVA at 0 and a size at 4; the RVA is not section-relative, so
    // it goes through file_offset directly rather than at().
    uint32_t data_size = pe::get32(entry + 4);
    std::optional<size_t> offset = exe_.file_offset(pe::get32(entry), data_size);
    if (!offset) return std::nullopt;
    return std::make_pair(exe_.data() + *offset, static_cast<size_t>(data_size));
  }

 private:
  const unsigned char* at(uint32_t offset, size_t length) const {
    // Written as a subtraction so offset + length cannot overflow: with size_ 100, offset 96 and
    // length 8, 8 > 4 refuses it.
    if (offset > size_ || length > size_ - offset) return nullptr;
    std::optional<size_t> file = exe_.file_offset(base_ + offset, length);
    return file ? exe_.data() + *file : nullptr;
  }

  // The entry of `directory` (an offset, high bit set or not) with numeric `id`.
  std::optional<uint32_t> child(uint32_t directory, uint16_t id) const {
    // Entry values carry the high bit on subdirectory offsets; clearing it lets the root (0) and
    // entry values be passed alike.
    uint32_t offset = directory & ~kHighBit;
    const unsigned char* dir = at(offset, 16);
    if (dir == nullptr) return std::nullopt;
    // Named and numeric entry counts sit at 12 and 14; a named entry's first field has its high
    // bit set, so it can never equal a 16-bit id.
    uint32_t count = uint32_t{pe::get16(dir + 12)} + pe::get16(dir + 14);
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned char* e = at(offset + 16 + 8 * i, 8);
      if (e == nullptr) return std::nullopt;
      if (pe::get32(e) == id) return pe::get32(e + 4);
    }
    return std::nullopt;
  }

  std::optional<uint32_t> first_child(uint32_t directory) const {
    // Unlike child, the high bit is required here: an offset without it is a data entry, not a
    // directory.
    if ((directory & kHighBit) == 0) return std::nullopt;
    const unsigned char* dir = at(directory & ~kHighBit, 16);
    if (dir == nullptr) return std::nullopt;
    if (uint32_t{pe::get16(dir + 12)} + pe::get16(dir + 14) == 0) return std::nullopt;
    const unsigned char* e = at((directory & ~kHighBit) + 16, 8);
    if (e == nullptr) return std::nullopt;
    return pe::get32(e + 4);
  }

  const pe::image& exe_;
  uint32_t base_;
  uint32_t size_;
};

// An icon group (GRPICONDIR: 6 bytes, then 14-byte entries whose last field is the
// RT_ICON id) and its images as an .ico file (16-byte entries with file offsets).
std::optional<bytes> icon_file_of(const resource_tree& tree) {
  auto group = tree.find(pe::kResourceGroupIcon);
  if (!group || group->second < 6) return std::nullopt;
  const unsigned char* g = group->first;
  uint16_t count = pe::get16(g + 4);
  // Six header bytes plus 14 per entry: two images need 34 bytes.
  if (count == 0 || group->second < 6 + 14u * count) return std::nullopt;
  std::vector<std::pair<const unsigned char*, size_t>> images;
  for (uint16_t i = 0; i < count; ++i) {
    // The RT_ICON id is the entry's last two bytes, at 12; one missing image makes the whole icon
    // absent.
    auto image = tree.find(pe::kResourceIcon, pe::get16(g + 6 + 14 * i + 12));
    if (!image) return std::nullopt;
    images.push_back(*image);
  }
  bytes ico;
  pe::put16(ico, 0);
  pe::put16(ico, 1);
  pe::put16(ico, count);
  // Image data starts after the 6-byte header and 16-byte entries: with two images at 38, the
  // second at 38 plus the first's size.
  uint32_t offset = 6 + 16u * count;
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* e = g + 6 + 14 * i;
    ico.insert(ico.end(), e, e + 8);  // width, height, colours, reserved, planes, bit count
    // The size comes from the image actually found, and where the group entry held the 2-byte id,
    // the .ico entry holds a 4-byte file offset.
    pe::put32(ico, static_cast<uint32_t>(images[i].second));
    pe::put32(ico, offset);
    offset += static_cast<uint32_t>(images[i].second);
  }
  // Appended in entry order so the offsets written above match.
  for (const auto& image : images) ico.insert(ico.end(), image.first, image.first + image.second);
  return ico;
}

// One node of a version resource: wLength, wValueLength, wType, the key (UTF-16, NUL),
// padding to 4, the value, padding, the children.
struct version_node {
  std::u16string key;
  const unsigned char* value = nullptr;
  size_t value_bytes = 0;
  const unsigned char* children = nullptr;
  // begin plus wLength, excluding any padding before the next sibling.
  const unsigned char* end = nullptr;
};

std::optional<version_node> read_node(const unsigned char* begin, const unsigned char* limit, bool text_value) {
  if (limit - begin < 6) return std::nullopt;
  size_t length = pe::get16(begin);
  // Under 6 bytes cannot hold the header; beyond `limit` would overrun the parent node.
  if (length < 6 || length > static_cast<size_t>(limit - begin)) return std::nullopt;
  version_node node;
  node.end = begin + length;
  const unsigned char* p = begin + 6;
  // The key runs to a UTF-16 NUL; a key with no NUL before the node's end refuses the node.
  for (;; p += 2) {
    if (node.end - p < 2) return std::nullopt;
    char16_t c = static_cast<char16_t>(pe::get16(p));
    if (c == 0) break;
    node.key.push_back(c);
  }
  p += 2;
  // Alignment is measured from the node's start: a key ending 34 bytes in moves the value to 36.
  auto align4 = [&](const unsigned char* q) { return begin + ((q - begin + 3) & ~static_cast<ptrdiff_t>(3)); };
  p = align4(p);
  size_t value_length = pe::get16(begin + 2);
  // wValueLength counts characters for String nodes and bytes otherwise: a text value of 5 units
  // with its NUL spans 10 bytes.
  size_t value_bytes = text_value ? value_length * 2 : value_length;
  if (p > node.end || value_bytes > static_cast<size_t>(node.end - p)) return std::nullopt;
  node.value = p;
  node.value_bytes = value_bytes;
  // Clamped because a childless node may end right after its value, without padding.
  node.children = std::min(align4(p + value_bytes), node.end);
  return node;
}

std::optional<std::string> taken_text(const unsigned char* value, size_t size) {
  std::u16string text;
  // Stops at a NUL or the last whole 16-bit unit; an odd trailing byte is ignored.
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(pe::get16(value + i));
    if (c == 0) break;
    text.push_back(c);
  }
  while (!text.empty() && text.back() == u' ') text.pop_back();
  if (text.empty() || text.size() > kMaxTextUnits) return std::nullopt;
  for (char16_t c : text) {
    // Refuses C0 controls, DEL and the C1 range.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  }
  return utf16_to_utf8(text);
}

void read_version(const unsigned char* data, size_t size, program_resources& out) {
  std::optional<version_node> root = read_node(data, data + size, false);
  if (!root || root->key != u"VS_VERSION_INFO") return;
  std::optional<std::string> version_text, file_version_text;
  for (const unsigned char* c = root->children; c < root->end;) {
    std::optional<version_node> info = read_node(c, root->end, false);
    if (!info) break;
    if (info->key == u"StringFileInfo") {
      std::optional<version_node> table = read_node(info->children, info->end, false);
      // Only the first string table under StringFileInfo is read; a missing table skips the loop.
      for (const unsigned char* s = table ? table->children : info->end; table && s < table->end;) {
        std::optional<version_node> string = read_node(s, table->end, true);
        if (!string) break;
        // Keys are tested independently, so a key appearing twice keeps its last value.
        std::optional<std::string> text = taken_text(string->value, string->value_bytes);
        if (string->key == u"CompanyName") out.company = text;
        if (string->key == u"ProductName") out.product = text;
        if (string->key == u"FileDescription") out.description = text;
        // Kept locally as well, so version_of can test the text after the loop.
        if (string->key == u"ProductVersion") version_text = out.product_version_text = text;
        if (string->key == u"FileVersion") file_version_text = out.file_version_text = text;
        if (string->key == u"LegalCopyright") out.copyright = text;
        if (string->key == u"InternalName") out.internal_name = text;
        if (string->key == u"OriginalFilename") out.original_filename = text;
        // The next sibling starts at the 4-aligned point measured from this node's start: a
        // 30-byte node advances s by 32.
        s = string->end + ((string->end - s) % 4 == 0 ? 0 : 4 - (string->end - s) % 4);
      }
    }
    c = info->end + ((info->end - c) % 4 == 0 ? 0 : 4 - (info->end - c) % 4);
  }
  // A text of 1 to 4 numbers as it is, else the fixed information's numbers at `at`.
  auto version_of = [&](const std::optional<std::string>& text, size_t at) -> std::optional<std::string> {
    if (text) {
      try {
        // parse_version throws usage_error unless the text is 1 to 4 decimal parts of 0..65535, so
        // "1.2" is kept as it is while "1.2 beta" falls back to the fixed numbers.
        parse_version(*text);
        return text;
      } catch (const usage_error&) {
      }
    }
    // VS_FIXEDFILEINFO: the signature 0xFEEF04BD, ..., dwFileVersionMS at 8 and LS at 12,
    // dwProductVersionMS at 16 and LS at 20.
    if (root->value_bytes < 52 || pe::get32(root->value) != 0xFEEF04BDu) return std::nullopt;
    uint32_t ms = pe::get32(root->value + at), ls = pe::get32(root->value + at + 4);
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
           std::to_string(ls & 0xFFFF);
  };
  out.version = version_of(version_text, 16);
  out.file_version = version_of(file_version_text, 8);
}

}  // namespace

program_resources read_program_resources(const unsigned char* data, size_t size) {
  program_resources out;
  try {
    pe::image exe(data, size);
    pe::data_directory directory = exe.directory(kResourceDirectory);
    // Less than 16 bytes cannot hold even the root directory header.
    if (directory.address == 0 || directory.size < 16) return out;
    resource_tree tree(exe, directory.address, directory.size);
    // Icon, version and manifest are looked up independently; one missing leaves the others.
    out.icon_file = icon_file_of(tree);
    if (auto version = tree.find(pe::kResourceVersion)) read_version(version->first, version->second, out);
    if (auto manifest = tree.find(pe::kResourceManifest)) {
      out.manifest = std::string(reinterpret_cast<const char*>(manifest->first), manifest->second);
      std::optional<std::string> level = manifest_execution_level(*out.manifest);
      // The manifest text is kept even when it fails the check, but a level is stored only when
      // extracted and one of the three names.
      if (level && is_execution_level(*level)) out.execution_level = level;
    }
  } catch (const error&) {
  }
  return out;
}

}  // namespace onefile
