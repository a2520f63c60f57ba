/*
 * Tests icon_resources on .ico files built in memory by ico_file, each holding PNG-signed or
 * bitmap-headed images. The first test checks the resources made from a good file. The second
 * checks the reason given for each kind of bad file. The helpers write little-endian fields, and
 * ico_file lays the images end to end after the directory, so the first offset is 6 + 16 × count.
 */
#include "builder/executable/icon_file.h"

#include <gtest/gtest.h>

#include "builder/base/error.h"
#include "builder/testing/test_support.h"

namespace onefile::pe {
namespace {

// Low byte first, as the ICO directory stores every field.
void put16(bytes& out, uint16_t v) {
  out.push_back(v & 0xFF);
  out.push_back(v >> 8);
}
// Low half first, so 0x12345678 is written 78 56 34 12.
void put32(bytes& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// An .ico with the given images, each entry saying `width` pixels square.
bytes ico_file(const std::vector<bytes>& images, uint16_t type = 1) {
  bytes out;
  put16(out, 0);
  put16(out, type);
  put16(out, static_cast<uint16_t>(images.size()));
  // The first image follows the 6-byte header and the 16-byte entries: with two images it starts
  // at 38. Each later offset adds the size of the image before it.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    // Sizes of 16, 32 and so on make each entry's copied bytes differ in the group.
    out.push_back(static_cast<unsigned char>(16 * (i + 1)));  // width
    out.push_back(static_cast<unsigned char>(16 * (i + 1)));  // height
    out.push_back(0);                                          // colours
    out.push_back(0);
    put16(out, 1);   // planes
    put16(out, 32);  // bits
    put32(out, static_cast<uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const bytes& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

bytes png_image() {
  bytes image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The image is 58 bytes in all; icon_resources reads only its first 8.
  bytes rest = testing::pattern(50);
  image.insert(image.end(), rest.begin(), rest.end());
  return image;
}

bytes bitmap_image() {
  bytes image;
  // The 40 here is what icon_resources takes for a bitmap header size; at 64 bytes the image
  // passes the 40-byte minimum.
  put32(image, 40);
  bytes rest = testing::pattern(60, 3);
  image.insert(image.end(), rest.begin(), rest.end());
  return image;
}

TEST(Icon, EachImageBecomesAnIconAndTheDirectoryAGroup) {
  std::vector<resource> out = icon_resources(ico_file({png_image(), bitmap_image()}), "app.ico");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].type, kResourceIcon);
  EXPECT_EQ(out[0].id, 1);
  EXPECT_EQ(out[0].data, png_image());
  EXPECT_EQ(out[1].id, 2);
  EXPECT_EQ(out[1].data, bitmap_image());
  EXPECT_EQ(out[2].type, kResourceGroupIcon);
  EXPECT_EQ(out[2].id, 1);
  // The file's directory with each image's offset replaced by its RT_ICON id.
  bytes group = ico_file({png_image(), bitmap_image()});
  // Keeps the header and two entries: 6 + 32 = 38 bytes.
  group.resize(6 + 2 * 16);
  bytes expected(group.begin(), group.begin() + 6);
  for (uint16_t i = 0; i < 2; ++i) {
    // Bytes 0 to 11 of each entry, from width to image size, are kept; the id i + 1 replaces the
    // offset.
    expected.insert(expected.end(), group.begin() + 6 + 16 * i, group.begin() + 6 + 16 * i + 12);
    put16(expected, i + 1);
  }
  EXPECT_EQ(out[2].data, expected);
}

TEST(Icon, RefusesWhatIsNotAnIconSayingWhy) {
  bytes cut = ico_file({png_image()});
  // The image runs from 22 for 58 bytes, so 80 bytes are needed; 79 remain, and 79 - 22 < 58.
  cut.resize(cut.size() - 1);
  bytes header_only = ico_file({png_image()});
  // Ten bytes claim one image but hold only 4 of its 16 entry bytes, since 10 < 22.
  header_only.resize(10);
  bytes outside = ico_file({png_image()});
  // Offset 240 lies past the 80-byte file.
  outside[6 + 12] = 0xF0;  // the offset
  // Entries that name one image (or parts of one): each would be copied into the
  // executable, 65535 times at most from a small file.
  bytes shared = ico_file({png_image(), png_image(), bitmap_image()});
  // Entry 3 gets entry 2's size and offset; sorting puts the two side by side, and the overlap
  // check names images 2 and 3.
  std::copy_n(&shared[6 + 16 + 8], 8, &shared[6 + 2 * 16 + 8]);  // image 3 is image 2 again
  bytes overlapping = ico_file({png_image(), png_image()});
  // Image 1 spans 38 to 95, so image 2's offset moves from 96 to 95.
  overlapping[6 + 16 + 12] -= 1;  // image 2 starts on the last byte of image 1
  const std::pair<bytes, const char*> cases[] = {
      {testing::text_bytes("just text, not an icon"), "no ICO header"},
      {{}, "no ICO header"},
      {ico_file({png_image()}, 2), "no ICO header"},  // a cursor
      {ico_file({}), "it holds no images"},
      {header_only, "its directory of images is cut short"},
      {cut, "image 1 lies outside the file"},
      {outside, "image 1 lies outside the file"},
      {ico_file({png_image(), testing::pattern(80)}), "image 2 is neither PNG nor a bitmap"},
      {shared, "images 2 and 3 share bytes"},
      {overlapping, "images 1 and 2 share bytes"},
  };
  // The message must contain the prefix and the reason, with other text allowed around them.
  for (const auto& [ico, reason] : cases) {
    try {
      icon_resources(ico, "x.ico");
      // Reached only when nothing was thrown.
      ADD_FAILURE() << reason;
    } catch (const usage_error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("x.ico: not an icon file: ") + reason), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace onefile::pe
