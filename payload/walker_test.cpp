#include "payload/walker.h"

#include <gtest/gtest.h>

#include <functional>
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
using onefile::testing::compress_frames;
using onefile::testing::frame_table;
using onefile::testing::joined;
using onefile::testing::table_record;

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
walk_report walk_all(const bytes& block, size_t chunk = 4096, std::vector<named>* seen = nullptr,
                     unsigned threads = 0) {  // 0: this thread alone
  payload_walker walk;
  if (walk.open(block.data(), block.size())) {
    if (threads != 0) walk.decode_ahead(threads);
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

bytes stream_of(const std::vector<named>& entries) {
  bytes stream;
  for (const named& e : entries) append_record(stream, e.name, e.data);
  append_end_marker(stream);
  return stream;
}

// "QZY", the frames, their table as given, padding, trailer.
bytes split_block(const std::vector<bytes>& frames, const bytes& table) {
  std::vector<bytes> parts = frames;
  parts.push_back(table);
  return wrap_block(joined(parts));
}

bytes split_block(const bytes& stream, size_t piece) {
  std::vector<table_record> records;
  std::vector<bytes> frames = compress_frames(stream, piece, &records);
  return split_block(frames, frame_table(records));
}

// Independent frames with their table give the same entries as one frame, whatever the
// cut: entries and names that span frames, frames smaller than a read or than a record.
TEST(WalkerFrames, ReadsEntriesAcrossFrames) {
  const std::vector<named> entries = {
      {u"main.dll", pattern(2 * kWalkWindowSize + 17, 1)},
      {u"empty.txt", {}},
      {u"sub\\x.bin", pattern(100000, 2)},
      {u"y", pattern(5, 3)},
  };
  bytes stream = stream_of(entries);
  for (size_t piece : {size_t{7}, size_t{1000}, kWalkWindowSize, stream.size() - 1}) {
    bytes block = split_block(stream, piece);
    for (auto [chunk, threads] : {std::pair{size_t{7}, 0u}, {kWalkDirectReadSize, 0u}, {4 * kWalkWindowSize, 0u},
                                  {size_t{7}, 1u}, {kWalkDirectReadSize, 3u}, {4 * kWalkWindowSize, 2u}}) {
      SCOPED_TRACE("frames of " + std::to_string(piece) + ", reads of " + std::to_string(chunk) + ", " +
                   std::to_string(threads) + " threads");
      std::vector<named> seen;
      EXPECT_EQ(walk_all(block, chunk, &seen, threads).fault, walk_fault::none);
      ASSERT_EQ(seen.size(), entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(seen[i].name, entries[i].name);
        EXPECT_EQ(seen[i].data, entries[i].data);
      }
    }
  }
}

// What a progress bar shows: consumed() starts at 0, never goes back, never passes the
// frames' size, and by the end of the walk has passed every data frame, whether the
// frames are decoded on this thread or ahead on others.
TEST(WalkerFrames, ConsumedFollowsTheWalkAcrossFrames) {
  const std::vector<named> entries = {{u"main.dll", pattern(3 * kWalkWindowSize, 4)}, {u"b.bin", pattern(50000, 5)}};
  bytes stream = stream_of(entries);
  const std::pair<bytes, const char*> blocks[] = {{block_of(entries), "one frame"},
                                                  {split_block(stream, 1000), "frames of 1000 bytes"},
                                                  {split_block(stream, kWalkWindowSize), "frames of a window"}};
  for (const auto& [block, what] : blocks) {
    for (unsigned threads : {0u, 2u}) {
      SCOPED_TRACE(std::string(what) + ", " + std::to_string(threads) + " threads");
      payload_walker walk;
      ASSERT_TRUE(walk.open(block.data(), block.size()));
      if (threads != 0) walk.decode_ahead(threads);
      uint64_t seen = walk.consumed();
      EXPECT_EQ(seen, 0u);
      const size_t whole = walk.frame().frame_size;
      while (walk.next()) {
        while (walk.left() > 0) {
          bytes part(walk.left() < 4096 ? static_cast<size_t>(walk.left()) : 4096);
          ASSERT_TRUE(walk.read(part.data(), part.size()));
          EXPECT_GE(walk.consumed(), seen);
          seen = walk.consumed();
          ASSERT_LE(seen, whole);
        }
      }
      ASSERT_TRUE(walk.finished());
      const walk_frame_extent& last = walk.frames()[walk.frame().frame_count - 1];
      EXPECT_EQ(walk.consumed(), last.offset + last.size - kPayloadHeaderSize);
    }
  }
}

struct table_lie {
  const char* what;
  std::function<void(std::vector<bytes>& frames, std::vector<table_record>& records, bytes& table)> lie;
  walk_fault fault;
  bool at_open;  // refused by open(), before any entry
};

// A table that does not describe the frames, or frames that do not do what it says: the
// block is refused, when the table alone shows it before a single entry is handed out.
TEST(WalkerFrames, RefusesTablesThatLie) {
  using F = walk_fault;
  const std::vector<named> entries = {{u"main.dll", pattern(30000, 1)}, {u"b.txt", pattern(20000, 2)}};
  const bytes stream = stream_of(entries);
  auto retable = [](std::vector<table_record>& records, bytes& table) { table = frame_table(records); };
  const table_lie cases[] = {
      {"an honest table", [](auto&, auto&, auto&) {}, F::none, false},
      {"one frame with a table", [&](std::vector<bytes>& f, std::vector<table_record>& r, bytes& t) {
         f = {onefile::testing::compress_frame(stream)};
         r = {{3, f[0].size(), stream.size()}};
         retable(r, t);
       }, F::none, false},
      {"frames out of order", [&](auto&, auto& r, auto& t) { std::swap(r[0], r[1]); retable(r, t); },
       F::table_mismatch, true},
      {"overlapping frames", [&](auto&, auto& r, auto& t) { r[1].offset -= 1; r[0].size -= 1; retable(r, t); },
       F::table_mismatch, true},
      {"a frame past the end", [&](auto&, auto& r, auto& t) { r.back().size += 1000; retable(r, t); },
       F::table_mismatch, true},
      {"a frame left out", [&](auto&, auto& r, auto& t) { r.pop_back(); retable(r, t); }, F::table_mismatch, true},
      {"a count that overflows the table", [&](auto&, auto& r, auto& t) {
         uint32_t count = 0xFFFFFFFF;
         t = frame_table(r, &count);
       }, F::table_damaged, true},
      {"a count of none", [&](auto&, auto& r, auto& t) {
         uint32_t count = 0;
         t = frame_table(r, &count);
       }, F::table_damaged, true},
      {"more bytes than a frame can hold", [&](auto&, auto& r, auto& t) {
         r[0].stream_bytes = uint64_t{1} << 40;
         retable(r, t);
       }, F::table_mismatch, true},
      {"a checksum that does not match", [](auto&, auto&, bytes& t) { t[20] ^= 1; }, F::table_damaged, true},
      {"a wrong tag", [](auto&, auto&, bytes& t) { t[8] = 'X'; }, F::table_damaged, true},
      {"a data frame after the table", [](std::vector<bytes>& f, auto&, bytes& t) {
         t.insert(t.end(), f.back().begin(), f.back().end());
       }, F::stray_frame, true},
      {"no table", [](auto&, auto&, bytes& t) { t.clear(); }, F::stray_frame, true},
      {"a skippable frame not the table", [](auto&, auto&, bytes& t) { t[0] = 0x50; }, F::stray_frame, true},
      // Only decoding shows these: the frame's own bytes are sound.
      {"a frame that gives more than recorded", [&](auto&, auto& r, auto& t) {
         r[0].stream_bytes -= 1;
         r[1].stream_bytes += 1;
         retable(r, t);
       }, F::frame_size_mismatch, false},
      {"a frame that gives less than recorded", [&](auto&, auto& r, auto& t) {
         r[0].stream_bytes += 1;
         r[1].stream_bytes -= 1;
         retable(r, t);
       }, F::frame_size_mismatch, false},
      {"a damaged frame", [](std::vector<bytes>& f, auto&, auto&) { f[1][f[1].size() / 2] ^= 0x55; },
       F::frame_damaged, false},
  };
  for (const table_lie& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<table_record> records;
    std::vector<bytes> frames = compress_frames(stream, 16000, &records);
    ASSERT_EQ(frames.size(), 4u);
    bytes table = frame_table(records);
    c.lie(frames, records, table);
    bytes block = split_block(frames, table);
    payload_walker walk;
    EXPECT_EQ(walk.open(block.data(), block.size()), !c.at_open);
    if (c.at_open) {
      EXPECT_EQ(walk.report().fault, c.fault);
      continue;
    }
    // The same on this thread alone and with the frames decoded ahead on others.
    for (unsigned threads : {0u, 1u, 3u}) {
      walk_report report = walk_all(block, 4096, nullptr, threads);
      EXPECT_EQ(report.fault, c.fault) << threads << " threads";
      if (c.fault == F::frame_size_mismatch) {
        EXPECT_EQ(report.value, 0u) << threads << " threads";
      }
    }
  }
}

// The threads start at the frame after the one being read, whenever they are asked for,
// and the walk reads on across the switch; a block without a table, or with no frame
// left, keeps to this thread.
TEST(WalkerFrames, DecodesAheadFromWhereverTheWalkIs) {
  const std::vector<named> entries = {{u"main.dll", pattern(50000, 1)}, {u"b.txt", pattern(70000, 2)}};
  bytes stream = stream_of(entries);
  bytes block = split_block(stream, 9000);
  for (size_t before : {size_t{0}, size_t{8999}, size_t{9000}, size_t{45000}}) {
    SCOPED_TRACE(before);
    payload_walker walk;
    ASSERT_TRUE(walk.open(block.data(), block.size()));
    ASSERT_TRUE(walk.next());
    bytes first(before);
    ASSERT_TRUE(walk.read(first.data(), before));
    EXPECT_EQ(walk.decode_ahead(2), 2u);
    bytes rest(walk.left());
    ASSERT_TRUE(walk.read(rest.data(), rest.size()));
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, entries[0].data);
    ASSERT_TRUE(walk.next());
    bytes second(walk.left());
    ASSERT_TRUE(walk.read(second.data(), second.size()));
    EXPECT_EQ(second, entries[1].data);
    EXPECT_FALSE(walk.next());
    EXPECT_TRUE(walk.finished());
  }
  bytes one = block_of(entries);
  payload_walker walk;
  ASSERT_TRUE(walk.open(one.data(), one.size()));
  EXPECT_EQ(walk.decode_ahead(2), 0u);
  EXPECT_EQ(walk_all(one).fault, walk_fault::none);
}

}  // namespace
