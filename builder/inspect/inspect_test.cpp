/*
 * Checks verify_block and format_verified on good blocks built with and without a checksum and
 * content size. It also checks list_block and format_listing on a sample block, on a damaged
 * block, and on sizes whose total passes 64 bits.
 */
#include "builder/inspect/inspect.h"

#include <gtest/gtest.h>

#include <functional>

#include "builder/base/error.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

using testing::append_end_marker;
using testing::append_record;
using testing::compress_frame;
using testing::pattern;
using testing::wrap_block;

// The sample holds 3 entries of 40000, 0 and 7 bytes, giving the 40007 total expected below.
bytes good_stream() { return testing::sample_stream(); }

// The callback writes the raw stream; no end marker is added unless it appends one.
bytes stream_block(const std::function<void(bytes&)>& build) {
  bytes stream;
  build(stream);
  return wrap_block(compress_frame(stream));
}

TEST(Verify, AcceptsGoodBlocks) {
  for (bool checksum : {true, false}) {
    // The single option is whether the frame carries a checksum.
    bytes block = wrap_block(compress_frame(good_stream(), {checksum}));
    verify_result result = verify_block({block.data(), block.size()});
    EXPECT_EQ(result.entries, 3u);
    EXPECT_EQ(result.file_bytes, 40007u);
    // Equality with the raw stream's length shows the per-record count plus the end marker's 2
    // bytes is exact.
    EXPECT_EQ(result.stream_bytes, good_stream().size());
    EXPECT_EQ(result.frame.has_checksum, checksum);
    std::string report = format_verified(result, block.size());
    // rfind with position 0 succeeds only when the report starts with this text.
    EXPECT_EQ(report.rfind("OK: 3 entries, 40007 bytes of files", 0), 0u) << report;
    EXPECT_NE(report.find(checksum ? "checksum verified" : "no checksum"), std::string::npos) << report;
  }
}

TEST(Verify, ReportsAFrameThatStatesItsContentSize) {
  // The second option asks the frame header to state its content size.
  bytes block = wrap_block(compress_frame(good_stream(), {true, true}));
  verify_result result = verify_block({block.data(), block.size()});
  EXPECT_TRUE(result.frame.has_content_size);
  EXPECT_NE(format_verified(result, block.size()).find("states its content size"), std::string::npos);
}

TEST(Inspect, ListsEntriesInStreamOrderWithAlignedSizes) {
  bytes block = wrap_block(compress_frame(good_stream()));
  std::vector<listed_entry> entries;
  list_block({block.data(), block.size()}, entries);
  // The column is 5 wide, taken from "40000"; names keep their '\' separators.
  EXPECT_EQ(format_listing(entries),
            "40000  main.dll\n"
            "    0  data\\empty\n"
            "    7  data\\\xC3\xA9t\xC3\xA9.txt\n"
            "3 entries, 40007 bytes\n");
}

TEST(Inspect, ListKeepsTheEntriesBeforeDamage) {
  bytes block = stream_block([](bytes& s) {
    append_record(s, u"main.dll", pattern(10));
    append_record(s, u"b", pattern(10));
    // Cutting the last byte leaves entry b's name and size readable but its data short.
    s.resize(s.size() - 1);
  });
  std::vector<listed_entry> entries;
  EXPECT_THROW(list_block({block.data(), block.size()}, entries), error);
  // b is listed even though its data is short, because its name and size were read before the
  // damage.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, u"b");
}

// The sizes listed before damage are what the stream claims: their total is exact even
// past 64 bits.
TEST(Inspect, ListTotalsClaimedSizesWithoutWrapping) {
  // UINT64_MAX has 20 digits, so the column widens to 20 and the 2 is padded with 18 spaces.
  std::vector<listed_entry> entries = {{u"main.dll", 2}, {u"b", UINT64_MAX}};
  EXPECT_EQ(format_listing(entries),
            "                   2  main.dll\n"
            "18446744073709551615  b\n"
            "2 entries, 18446744073709551617 bytes\n");
  // A total of exactly 1 gives the singular "byte", and one entry gives "entry".
  EXPECT_EQ(format_listing({{u"main.dll", 1}}), "1  main.dll\n1 entry, 1 byte\n");
}

}  // namespace
}  // namespace onefile
