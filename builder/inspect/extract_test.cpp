/*
 * Checks extraction end to end: each test builds a block in memory through the test helpers and
 * unpacks it into a fresh temporary folder. It then compares the resulting tree or the error text.
 * The cases cover normal unpacking, replacing existing files and hard links, creating missing
 * parent folders, refusing unsafe names, refusing symbolic links already present, and stopping on
 * damaged or empty streams.
 */
#include "builder/inspect/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builder/base/error.h"
#include "builder/testing/test_support.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

using testing::append_end_marker;
using testing::append_record;
using testing::pattern;
using testing::text_bytes;

// Records take UTF-16 names with '\' separators, and an end marker closes the stream before it is
// compressed into one frame and wrapped, so the result is a whole, undamaged block.
bytes block_of(const std::vector<std::pair<std::u16string, bytes>>& entries) {
  bytes stream;
  for (const auto& [name, data] : entries) append_record(stream, name, data);
  append_end_marker(stream);
  return testing::wrap_block(testing::compress_frame(stream));
}

// Returns an empty string on success; only onefile's error is caught, so any other exception still
// fails the test.
std::string extract_error(const bytes& block, const std::string& folder) {
  try {
    extract_block({block.data(), block.size()}, folder);
    return "";
  } catch (const error& e) {
    return e.what();
  }
}

TEST(Extract, WritesEntriesAsFilesAndFolders) {
  temp_dir work;
  bytes block = block_of({{u"main.dll", pattern(5000)},
                          {u"a\\b\\c.dat", pattern(300, 2)},
                          {u"empty", {}},
                          {u"\u00E9t\u00E9\\\U0001D11E.txt", text_bytes("note")}});
  // Expected total: 5000 + 300 + 0 + 4 ("note") = 5304 bytes; the empty entry still counts as one
  // of the 4 entries.
  extract_result result = extract_block({block.data(), block.size()}, work.file("out"));
  EXPECT_EQ(result.entries, 4u);
  EXPECT_EQ(result.bytes, 5304u);
  // The last name holds a surrogate pair in UTF-16 and must come out as one four-byte UTF-8
  // character, with '\' turned into '/'.
  EXPECT_EQ(testing::tree(work.file("out")),
            (std::vector<std::pair<std::string, bytes>>{
                {"a/b/c.dat", pattern(300, 2)},
                {"empty", {}},
                {"main.dll", pattern(5000)},
                {"\xC3\xA9t\xC3\xA9/\xF0\x9D\x84\x9E.txt", text_bytes("note")},
            }));
}

TEST(Extract, OverwritesExistingFiles) {
  temp_dir work;
  // The old file is longer than the new data, so an exact match shows it was replaced or
  // truncated, not overwritten in place with a leftover tail.
  testing::make_file(work.file("out/main.dll"), pattern(10000));
  bytes block = block_of({{u"main.dll", text_bytes("short")}});
  extract_block({block.data(), block.size()}, work.file("out"));
  EXPECT_EQ(read_file(work.file("out/main.dll")), text_bytes("short"));
}

// A hard link already in the folder keeps its other name's contents: the entry becomes
// a new file instead of being written into the shared one.
TEST(Extract, ReplacesAHardLinkInsteadOfWritingThroughIt) {
  temp_dir work;
  testing::make_file(work.file("outside.txt"), text_bytes("keep"));
  mkdir(work.file("out").c_str(), 0777);
  ASSERT_EQ(link(work.file("outside.txt").c_str(), work.file("out/zero.bin").c_str()), 0);
  // The linked entry is empty, so writing through the link would truncate outside.txt; its kept
  // contents show a new file took the link's place.
  bytes block = block_of({{u"main.dll", text_bytes("m")}, {u"zero.bin", {}}});
  extract_block({block.data(), block.size()}, work.file("out"));
  EXPECT_EQ(read_file(work.file("outside.txt")), text_bytes("keep"));
  EXPECT_EQ(read_file(work.file("out/zero.bin")), bytes{});
}

TEST(Extract, CreatesEveryMissingLevelOfItsFolder) {
  temp_dir work;
  bytes block = block_of({{u"main.dll", text_bytes("m")}});
  // None of a, b or c exists yet.
  extract_block({block.data(), block.size()}, work.file("a/b/c"));
  EXPECT_EQ(read_file(work.file("a/b/c/main.dll")), text_bytes("m"));
}

TEST(Extract, RefusesUnsafeNamesBeforeWritingThem) {
  const std::pair<std::u16string, const char*> cases[] = {
      {u"..\\escape.txt", "'.' and '..'"},
      {u"a\\..\\..\\escape.txt", "'.' and '..'"},
      {u"\\absolute.txt", "empty path component"},
      {u"C:\\escape.txt", "':'"},
      {u"C:escape.txt", "':'"},
      {u"a\\\\b", "empty path component"},
      {u"dir\\", "empty path component"},
      {u".", "'.' and '..'"},
      {u"a/../../escape.txt", "'/'"},
      {u"/etc/escape", "'/'"},
      {u"nul.txt", "reserved device name"},
      {u"Main.dll", "same path on Windows"},
  };
  // Each bad name is the second entry, so the message must say "entry 2", and only the first entry
  // may be on disk.
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(printable(name));
    // A fresh folder per case keeps one case's output out of the next case's tree check.
    temp_dir work;
    bytes block = block_of({{u"main.dll", text_bytes("m")}, {name, text_bytes("x")}});
    std::string message = extract_error(block, work.file("out"));
    EXPECT_NE(message.find("entry 2"), std::string::npos) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
    // Only the first entry was written, and nothing outside the folder.
    EXPECT_EQ(testing::tree(work.path()),
              (std::vector<std::pair<std::string, bytes>>{{"out/main.dll", text_bytes("m")}}));
  }
}

// One link stands for a folder and one for a file; both point outside `out`.
TEST(Extract, NeverFollowsALinkAlreadyInTheFolder) {
  temp_dir work;
  mkdir(work.file("outside").c_str(), 0777);
  testing::make_file(work.file("outside/victim.txt"), text_bytes("keep"));
  mkdir(work.file("out").c_str(), 0777);
  ASSERT_EQ(symlink(work.file("outside").c_str(), work.file("out/dir").c_str()), 0);
  ASSERT_EQ(symlink(work.file("outside/victim.txt").c_str(), work.file("out/file.txt").c_str()), 0);

  // The cases cover writing through a linked folder to an existing file, to a new file, and
  // writing onto a link that is the final component. The same folder is reused across cases, so
  // each must leave `outside` unchanged.
  for (const char16_t* name : {u"dir\\victim.txt", u"dir\\new.txt", u"file.txt"}) {
    SCOPED_TRACE(printable(std::u16string(name)));
    std::string message =
        extract_error(block_of({{u"main.dll", text_bytes("m")}, {name, text_bytes("evil")}}), work.file("out"));
    EXPECT_NE(message, "");
    EXPECT_EQ(testing::tree(work.file("outside")),
              (std::vector<std::pair<std::string, bytes>>{{"victim.txt", text_bytes("keep")}}));
  }
}

TEST(Extract, StopsAtDamageAndAtEmptyStreams) {
  temp_dir work;
  bytes stream;
  append_record(stream, u"main.dll", pattern(100));
  // Dropping the last byte cuts the first entry's data short, and no end marker follows.
  stream.resize(stream.size() - 1);
  bytes damaged = testing::wrap_block(testing::compress_frame(stream));
  EXPECT_NE(extract_error(damaged, work.file("a")).find("short inside entry 1"), std::string::npos);
  // Damage after whole entries: the message says what is left.
  bytes later;
  append_record(later, u"main.dll", pattern(100));
  append_record(later, u"second.txt", pattern(50));
  // Here the first record is whole and only the second is cut short.
  later.resize(later.size() - 1);
  std::string message = extract_error(testing::wrap_block(testing::compress_frame(later)), work.file("c"));
  EXPECT_NE(message.find("short inside entry 2"), std::string::npos) << message;
  EXPECT_NE(message.find("extraction stopped: " + work.file("c") + " holds only what came before, 2 entries"),
            std::string::npos)
      << message;
  // An empty list still gets an end marker, so this block is well formed but holds no entries.
  EXPECT_NE(extract_error(block_of({}), work.file("b")).find("no entries"), std::string::npos);
}

}  // namespace
}  // namespace onefile
