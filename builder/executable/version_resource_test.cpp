/*
 * Tests two things: that version strings are parsed or refused with a reason, and that
 * `version_info` lays out bytes Windows can walk. A small reader, `parse_node`, turns those bytes
 * back into a tree of `version_node`, and it checks alignment and lengths as it goes. The tests
 * then look up nodes by key and compare the fixed part's words and the string table's texts. One
 * test checks that file and product versions stay apart. Another checks that a text too long for
 * the 16-bit lengths is refused.
 */
#include "builder/executable/version_resource.h"

#include <gtest/gtest.h>

#include "builder/base/error.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

TEST(Version, ParsesOneToFourParts) {
  const std::pair<const char*, version_parts> cases[] = {
      {"1.2.10.0", {1, 2, 10, 0}},
      {"7", {7, 0, 0, 0}},
      {"1.2", {1, 2, 0, 0}},
      {"0.0.0", {0, 0, 0, 0}},
      {"65535.0.65535.1", {65535, 0, 65535, 1}},
      {"010.002", {10, 2, 0, 0}},
  };
  // "010.002" shows that leading zeros are read as decimal, not refused, so it gives {10, 2, 0,
  // 0}.
  for (const auto& [text, parts] : cases) EXPECT_EQ(parse_version(text), parts) << text;
}

TEST(Version, RefusesOthersSayingWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty part"},
      {"1..2", "empty part"},
      {".1", "empty part"},
      {"1.", "empty part"},
      {"1.2.3.4.5", "more than 4"},
      {"65536", "0..65535"},
      {"1.99999999999", "0..65535"},
      {"1.2-beta", "decimal"},
      {"v1", "decimal"},
      {"1.+2", "decimal"},
      {" 1", "decimal"},
      {"1.2 ", "decimal"},
  };
  for (const auto& [text, reason] : cases) {
    try {
      parse_version(text);
      ADD_FAILURE() << "accepted \"" << text << "\"";
    } catch (const usage_error& e) {
      // Each refusal is a usage_error, and its message must hold both the reason fragment and the
      // offending text in double quotes. An empty text counts as one empty part, so it fails with
      // "empty part".
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + text + "\""), std::string::npos) << e.what();
    }
  }
}

// A node of the version tree as Windows' VerQueryValue walks it.
struct version_node {
  // Each node is stored as three 16-bit words (total length, value length, type), then a
  // NUL-terminated UTF-16 key, then the value and the children, each starting on a 4-byte
  // boundary.
  std::u16string key;
  // 1 means the value is text, whose length counts UTF-16 units; 0 means binary, whose length
  // counts bytes.
  uint16_t type = 0;
  bytes value;
  std::vector<version_node> children;

  // Takes the first child whose key matches and throws when there is none, so a missing node fails
  // the test instead of returning a default.
  const version_node& child(const std::u16string& name) const {
    for (const version_node& c : children) {
      if (c.key == name) return c;
    }
    throw error("no child node");
  }
  std::u16string text() const {
    // Reads the value as little-endian UTF-16 units; a trailing odd byte is dropped.
    std::u16string out;
    for (size_t i = 0; i + 1 < value.size(); i += 2)
      out += static_cast<char16_t>(value[i] | value[i + 1] << 8);
    return out;
  }
};

// Both readers are little-endian, as the resource is written.
uint16_t u16_at(const bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t u32_at(const bytes& b, size_t at) {
  return u16_at(b, at) | static_cast<uint32_t>(u16_at(b, at + 2)) << 16;
}
// Rounds up to a multiple of 4, e.g. 38 becomes 40 and 92 stays 92.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Parses the node at `at` and, recursively, its children. For the root, the key "VS_VERSION_INFO"
// has 15 units, so the key ends at 6 + 30 + 2 = 38. That aligns to 40, and the 52-byte fixed part
// ends at 92, where the first child starts.
version_node parse_node(const bytes& b, size_t at) {
  EXPECT_EQ(at % 4, 0u) << "a node off its 32-bit boundary";
  size_t length = u16_at(b, at);
  uint16_t value_length = u16_at(b, at + 2);
  version_node node;
  node.type = u16_at(b, at + 4);
  size_t p = at + 6;
  for (; u16_at(b, p) != 0; p += 2) node.key += static_cast<char16_t>(u16_at(b, p));
  p = align4(p + 2);
  // Text values give their length in units, so the byte count is doubled. Binary values give it in
  // bytes already.
  size_t value_bytes = node.type == 1 ? value_length * 2u : value_length;
  node.value.assign(b.begin() + p, b.begin() + p + value_bytes);
  p += value_bytes;
  // A child starts at the next 4-byte boundary as long as that boundary is still inside this
  // node's length. The padding between children is skipped, but the last child's end must be this
  // node's end.
  while (align4(p) < at + length) {
    version_node child = parse_node(b, align4(p));
    p = align4(p) + u16_at(b, align4(p));
    node.children.push_back(child);
  }
  // The node's length must end exactly where its last child or value does, with no padding counted
  // after it.
  EXPECT_EQ(p, at + length) << "node length does not match its contents";
  return node;
}

version_strings sample_strings() {
  version_strings s;
  // The texts include non-ASCII and a character outside the BMP, which takes a surrogate pair, to
  // show that they are carried unit for unit.
  s.company = u"\u00C9diteur \u65E5\u672C";
  s.product = u"Product \U0001D11E";
  // An empty description must still appear in the table, as a text of just its terminator.
  s.description = u"";
  s.file_version = u"2.3";
  s.product_version = u"2.3";
  s.internal_name = u"app";
  s.original_filename = u"app.exe";
  return s;
}

TEST(VersionInfo, LaysOutTheTreeWindowsReads) {
  bytes info = version_info(sample_strings(), {2, 3, 0, 7}, {2, 3, 0, 7});
  version_node root = parse_node(info, 0);
  // The whole buffer is one root node, so its first word is the full size. That is why the tree
  // must stay under 65536 bytes.
  EXPECT_EQ(u16_at(info, 0), info.size());
  EXPECT_EQ(root.key, u"VS_VERSION_INFO");
  ASSERT_EQ(root.value.size(), 52u);
  EXPECT_EQ(u32_at(root.value, 0), 0xFEEF04BDu);
  // Each version takes two 32-bit words: the first two parts as high and low halves of one word,
  // then the last two. So {2, 3, 0, 7} gives 0x00020003 and 0x00000007.
  EXPECT_EQ(u32_at(root.value, 8), 0x00020003u);   // file version, high
  EXPECT_EQ(u32_at(root.value, 12), 0x00000007u);  // file version, low
  EXPECT_EQ(u32_at(root.value, 16), 0x00020003u);  // product version
  EXPECT_EQ(u32_at(root.value, 20), 0x00000007u);
  EXPECT_EQ(u32_at(root.value, 44), 0u);  // no file date
  EXPECT_EQ(u32_at(root.value, 48), 0u);

  const version_node& table = root.child(u"StringFileInfo").child(u"040904B0");
  const std::pair<std::u16string, std::u16string> expected[] = {
      {u"CompanyName", u"\u00C9diteur \u65E5\u672C"},
      {u"FileDescription", u""},
      {u"FileVersion", u"2.3"},
      {u"InternalName", u"app"},
      {u"OriginalFilename", u"app.exe"},
      {u"ProductName", u"Product \U0001D11E"},
      {u"ProductVersion", u"2.3"},
  };
  ASSERT_EQ(table.children.size(), std::size(expected));
  for (const auto& [key, value] : expected) {
    const version_node& string = table.child(key);
    EXPECT_EQ(string.type, 1);
    EXPECT_EQ(string.text(), value + u'\0');  // the length counts the terminator
  }
  const version_node& translation = root.child(u"VarFileInfo").child(u"Translation");
  EXPECT_EQ(translation.type, 0);
  // The Translation value is the language 0x0409 and then the code page 0x04B0, each
  // little-endian, matching the table key "040904B0".
  EXPECT_EQ(translation.value, (bytes{0x09, 0x04, 0xB0, 0x04}));
}

TEST(VersionInfo, RefusesTextsBeyondItsLengths) {
  version_strings s = sample_strings();
  // 40000 units make 80000 bytes, more than a 16-bit node length can hold.
  s.description = std::u16string(40000, u'x');
  EXPECT_THROW(version_info(s, {1, 0, 0, 0}, {1, 0, 0, 0}), error);
}

// The file and the product version go apart, in the texts and in the fixed part; a
// copyright is the LegalCopyright text, in the table's alphabetical place.
TEST(VersionInfo, CarriesFileAndProductVersionsApartAndTheCopyright) {
  version_strings s = sample_strings();
  s.file_version = u"5.0.1";
  s.product_version = u"2024.6";
  s.copyright = u"\u00A9 2026 Acme Inc.";
  bytes info = version_info(s, {5, 0, 1, 0}, {2024, 6, 0, 0});
  version_node root = parse_node(info, 0);
  // {5, 0, 1, 0} gives 0x00050000 and 0x00010000. The product's 2024 is 0x07E8, so {2024, 6, 0, 0}
  // gives 0x07E80006.
  EXPECT_EQ(u32_at(root.value, 8), 0x00050000u);
  EXPECT_EQ(u32_at(root.value, 12), 0x00010000u);
  EXPECT_EQ(u32_at(root.value, 16), 0x07E80006u);
  EXPECT_EQ(u32_at(root.value, 20), 0u);
  const version_node& table = root.child(u"StringFileInfo").child(u"040904B0");
  EXPECT_EQ(table.child(u"FileVersion").text(), std::u16string(u"5.0.1") + u'\0');
  EXPECT_EQ(table.child(u"ProductVersion").text(), std::u16string(u"2024.6") + u'\0');
  EXPECT_EQ(table.child(u"LegalCopyright").text(), std::u16string(u"\u00A9 2026 Acme Inc.") + u'\0');
  ASSERT_EQ(table.children.size(), 8u);
  EXPECT_EQ(table.children[4].key, u"LegalCopyright");  // after InternalName, before OriginalFilename
}

}  // namespace
}  // namespace onefile
