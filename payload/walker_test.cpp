#include "payload/walker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/testing/test_support.h"

namespace {

using onefile::bytes;
using onefile::testing::append_end_marker;
using onefile::testing::append_record;
using onefile::testing::compress_frame;
using onefile::testing::pattern;
using onefile::testing::wrap_block;

struct named {
  std::u16string name;
  bytes data;
};

bytes block_of(const std::vector<named>& entries, onefile::testing::frame_options options = {}) {
  bytes stream;
  for (const named& e : entries) append_record(stream, e.name, e.data);
  append_end_marker(stream);
  return wrap_block(compress_frame(stream, options));
}

// Walks the whole block, reading each entry in reads of `chunk` bytes.
walk_report walk_all(const bytes& block, size_t chunk = 4096, std::vector<named>* seen = nullptr) {
  payload_walker walk;
  if (walk.open(block.data(), block.size())) {
    while (walk.next()) {
      named entry{std::u16string(walk.name(), walk.name_length()), {}};
      EXPECT_EQ(walk.index(), seen ? seen->size() : walk.index());
      while (walk.left() > 0) {
        size_t k = walk.left() < chunk ? static_cast<size_t>(walk.left()) : chunk;
        bytes part(k);
        if (!walk.read(part.data(), k)) break;
        entry.data.insert(entry.data.end(), part.begin(), part.end());
      }
      if (seen) seen->push_back(entry);
    }
  }
  EXPECT_EQ(walk.finished(), walk.report().fault == walk_fault::none);
  return walk.report();
}

// Every read size, through the window and straight into the caller's memory, gives the
// entries back exactly, over entries larger than the window and empty ones.
TEST(Walker, ReadsEveryEntryWhateverTheReadSize) {
  const std::vector<named> entries = {
      {u"main.dll", pattern(3 * kWalkWindowSize + 17, 1)},
      {u"empty.txt", {}},
      {u"sub\\x.bin", pattern(kWalkDirectReadSize - 1, 2)},
      {u"sub\\y.bin", pattern(kWalkDirectReadSize, 3)},
  };
  for (bool checksum : {true, false}) {
    bytes block = block_of(entries, {checksum, false, 20});
    for (size_t chunk : {size_t{1}, size_t{7}, kWalkDirectReadSize - 1, kWalkDirectReadSize, size_t{100000},
                         4 * kWalkWindowSize}) {
      SCOPED_TRACE(chunk);
      std::vector<named> seen;
      EXPECT_EQ(walk_all(block, chunk, &seen).fault, walk_fault::none);
      ASSERT_EQ(seen.size(), entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(seen[i].name, entries[i].name);
        EXPECT_EQ(seen[i].data, entries[i].data);
      }
    }
  }
}

// Data a caller does not read is decoded and dropped, and still checked.
TEST(Walker, NextSkipsWhatWasNotRead) {
  bytes block = block_of({{u"main.dll", pattern(200000)}, {u"b.txt", pattern(10)}});
  payload_walker walk;
  ASSERT_TRUE(walk.open(block.data(), block.size()));
  ASSERT_TRUE(walk.next());
  unsigned char some[100];
  ASSERT_TRUE(walk.read(some, sizeof some));
  ASSERT_TRUE(walk.next());
  EXPECT_EQ(std::u16string(walk.name(), walk.name_length()), u"b.txt");
  EXPECT_FALSE(walk.next());
  EXPECT_TRUE(walk.finished());

  // A frame whose checksum does not match: found at the end, even when nothing was read.
  bytes stream;
  append_record(stream, u"main.dll", pattern(4 * kWalkWindowSize));
  append_end_marker(stream);
  bytes frame = compress_frame(stream);
  frame[frame.size() - 1] ^= 1;  // the last byte of the checksum
  bytes bad = wrap_block(frame);
  payload_walker again;
  ASSERT_TRUE(again.open(bad.data(), bad.size()));
  ASSERT_TRUE(again.next());
  EXPECT_FALSE(again.next());
  EXPECT_EQ(again.report().fault, walk_fault::frame_damaged);
}

struct stream_case {
  const char* what;
  std::vector<std::u16string> names;
  walk_fault fault;
  size_t entry;    // the entry reported
  size_t earlier;  // for same_path
};

// The names the launcher would refuse to write: the first entry that cannot be the main
// module, and two entries on one path by Windows' case folding, as file or as folder.
TEST(Walker, RefusesEntriesThatCannotBeWrittenAsTheyAre) {
  using F = walk_fault;
  const stream_case cases[] = {
      {"a plain application", {u"app.dll", u"data\\a.txt", u"Data\\b.txt", u"DATA\\c\\d"}, F::none, 0, 0},
      {"the main module in a folder", {u"bin\\App.DLL"}, F::none, 0, 0},
      {"the main module not a library", {u"app.exe", u"x.dll"}, F::not_main_module, 0, 0},
      {"no extension (the loader would add one)", {u"app"}, F::not_main_module, 0, 0},
      {"a hidden file, no library name", {u"sub\\.dll"}, F::not_main_module, 0, 0},
      {"\".dll\" alone", {u".dll"}, F::not_main_module, 0, 0},
      {"the same name twice", {u"app.dll", u"a.txt", u"a.txt"}, F::same_path, 2, 1},
      {"names differing in ASCII case", {u"app.dll", u"A.TXT", u"a.txt"}, F::same_path, 2, 1},
      {"the main module again in another case", {u"app.dll", u"APP.dll"}, F::same_path, 1, 0},
      {"Unicode case (e with acute, Greek sigma)", {u"app.dll", u"\u00e9\u03c3", u"\u00c9\u03a3"}, F::same_path, 2, 1},
      {"final sigma folds as sigma", {u"app.dll", u"\u03c2", u"\u03a3"}, F::same_path, 2, 1},
      {"a file, then a folder of its name", {u"app.dll", u"lib", u"LIB\\x.dll"}, F::same_path, 2, 1},
      {"a folder, then a file of its name", {u"app.dll", u"lib\\x.dll", u"lib\\y.dll", u"Lib"}, F::same_path, 3, 1},
      {"a deeper folder, then a file", {u"app.dll", u"a\\b\\c", u"a\\B"}, F::same_path, 2, 1},
      {"dotless i folds to I, as i does", {u"app.dll", u"\u0131", u"i"}, F::same_path, 2, 1},
      {"sharp s has no one-unit upper case", {u"app.dll", u"\u00df", u"SS", u"\u1e9e"}, F::none, 0, 0},
      {"a bad name is judged before its path", {u"app.dll", u"a.txt", u"A.TXT."}, F::bad_name, 2, 0},
  };
  for (const stream_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<named> entries;
    for (const std::u16string& name : c.names) entries.push_back({name, pattern(3)});
    walk_report report = walk_all(block_of(entries));
    EXPECT_EQ(report.fault, c.fault);
    if (c.fault != F::none) {
      EXPECT_EQ(report.entry, c.entry);
    }
    if (c.fault == F::same_path) {
      EXPECT_EQ(report.earlier, c.earlier);
    }
  }
}

// The set of paths grows as entries come; a collision with the very first entry is still
// found after thousands of others.
TEST(Walker, FindsCollisionsAmongManyEntries) {
  std::vector<named> entries = {{u"app.dll", {}}};
  for (int i = 0; i < 5000; ++i) {
    std::string n = "d" + std::to_string(i % 37) + "\\f" + std::to_string(i);
    entries.push_back({std::u16string(n.begin(), n.end()), {}});
  }
  EXPECT_EQ(walk_all(block_of(entries)).fault, walk_fault::none);
  entries.push_back({u"D5\\F5", {}});
  walk_report report = walk_all(block_of(entries));
  EXPECT_EQ(report.fault, walk_fault::same_path);
  EXPECT_EQ(report.entry, 5001u);
  EXPECT_EQ(report.earlier, 6u);
}

// The limits of the launcher's name buffer: 1023 units and the terminator.
TEST(Walker, NamesUpToTheLauncherBuffer) {
  for (size_t length : {kEntryNameCapacity - 2, kEntryNameCapacity - 1, kEntryNameCapacity}) {
    SCOPED_TRACE(length);
    std::u16string name;
    while (name.size() + 8 < length) name += u"abc\\";
    name.resize(length - 4, u'x');
    name += u".dll";
    walk_report report = walk_all(block_of({{name, pattern(2)}}));
    EXPECT_EQ(report.fault, length < kEntryNameCapacity ? walk_fault::none : walk_fault::name_too_long);
  }
}

}  // namespace
