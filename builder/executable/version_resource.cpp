#include "builder/executable/version_resource.h"

#include <vector>

#include "builder/base/error.h"

namespace onefile {
namespace {

constexpr uint16_t kLanguage = 0x0409;  // English (United States)
constexpr uint16_t kCodePage = 1200;    // UTF-16LE

void put16(bytes& out, uint16_t value) {
  out.push_back(static_cast<unsigned char>(value & 0xFF));
  out.push_back(static_cast<unsigned char>(value >> 8));
}

void put32(bytes& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xFFFF));
  put16(out, static_cast<uint16_t>(value >> 16));
}

void put_text(bytes& out, std::u16string_view text) {
  for (char16_t unit : text) put16(out, unit);
  put16(out, 0);
}

void align4(bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

void set16(bytes& out, size_t at, uint16_t value) {
  out[at] = static_cast<unsigned char>(value & 0xFF);
  out[at + 1] = static_cast<unsigned char>(value >> 8);
}

// One node of the version tree: wLength, wValueLength, wType, the key, padding to 32
// bits, the value, then each child at the next 32-bit boundary. wLength covers all of
// that but not the padding after the last byte (the parent pads before the next child).
bytes node(std::u16string_view key, bool text, const bytes& value, uint16_t value_length,
           const std::vector<bytes>& children = {}) {
  bytes out(6, 0);
  put_text(out, key);
  align4(out);
  out.insert(out.end(), value.begin(), value.end());
  for (const bytes& child : children) {
    align4(out);
    out.insert(out.end(), child.begin(), child.end());
  }
  if (out.size() > 0xFFFF) throw error("the version information texts are too long");
  set16(out, 0, static_cast<uint16_t>(out.size()));
  set16(out, 2, value_length);
  set16(out, 4, text ? 1 : 0);
  return out;
}

bytes string_node(std::u16string_view key, std::u16string_view value) {
  if (value.size() >= 0x7FFF) throw error("a version information text is too long");
  bytes data;
  put_text(data, value);
  return node(key, true, data, static_cast<uint16_t>(value.size() + 1));  // in characters, with the NUL
}

uint32_t high_low(uint16_t high, uint16_t low) { return static_cast<uint32_t>(high) << 16 | low; }

}  // namespace

version_parts parse_version(std::string_view text, std::string_view what) {
  const std::string shown = std::string(what) + " \"" + std::string(text) + "\"";
  version_parts parts = {0, 0, 0, 0};
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 4) throw usage_error(shown + " has more than 4 parts (a.b.c.d)");
    if (part.empty()) throw usage_error(shown + " has an empty part (expected a.b.c.d, 1 to 4 numbers)");
    uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') throw usage_error(shown + ": parts must be decimal numbers (a.b.c.d)");
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) throw usage_error(shown + ": each part must be 0..65535");
    }
    parts[count++] = static_cast<uint16_t>(value);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bytes version_info(const version_strings& strings, version_parts file, version_parts product) {
  bytes fixed;
  put32(fixed, 0xFEEF04BD);                        // signature
  put32(fixed, 0x00010000);                        // structure version 1.0
  put32(fixed, high_low(file[0], file[1]));  // file version
  put32(fixed, high_low(file[2], file[3]));
  put32(fixed, high_low(product[0], product[1]));  // product version
  put32(fixed, high_low(product[2], product[3]));
  put32(fixed, 0x3F);        // file flags mask: all the defined flags
  put32(fixed, 0);           // file flags: none (no debug, prerelease, patched...)
  put32(fixed, 0x00040004);  // VOS_NT_WINDOWS32
  put32(fixed, 1);           // VFT_APP
  put32(fixed, 0);           // subtype
  put32(fixed, 0);           // file date: none, for reproducible builds
  put32(fixed, 0);

  // A build without a copyright gets no LegalCopyright at all, so its bytes are those
  // of builds made before the option was there.
  std::vector<bytes> texts = {string_node(u"CompanyName", strings.company),
                              string_node(u"FileDescription", strings.description),
                              string_node(u"FileVersion", strings.file_version),
                              string_node(u"InternalName", strings.internal_name)};
  if (!strings.copyright.empty()) texts.push_back(string_node(u"LegalCopyright", strings.copyright));
  texts.push_back(string_node(u"OriginalFilename", strings.original_filename));
  texts.push_back(string_node(u"ProductName", strings.product));
  texts.push_back(string_node(u"ProductVersion", strings.product_version));
  bytes table = node(u"040904B0", true, {}, 0, texts);
  bytes translation;
  put16(translation, kLanguage);
  put16(translation, kCodePage);
  bytes var_file_info = node(u"VarFileInfo", true, {}, 0, {node(u"Translation", false, translation, 4)});
  return node(u"VS_VERSION_INFO", false, fixed, static_cast<uint16_t>(fixed.size()),
              {node(u"StringFileInfo", true, {}, 0, {table}), var_file_info});
}

}  // namespace onefile
