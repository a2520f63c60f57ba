#include "builder/pack/pack.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "payload/format.h"
#include "payload/walker.h"
#include "builder/base/error.h"
#include "builder/inspect/inspect.h"
#include "builder/testing/test_support.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

using testing::make_file;
using testing::pattern;

bytes pack_to_memory(const std::vector<pack_input>& inputs, const pack_options& options = {}) {
  bytes block;
  pack_block(inputs, options, [&](const unsigned char* d, size_t n) { block.insert(block.end(), d, d + n); });
  return block;
}

// A block made straight from stream bytes with the packer's own writer, in writes of
// `feed` bytes with a `pause` after each.
bytes write_stream(const bytes& stream, const pack_options& options, size_t feed = SIZE_MAX,
                   std::chrono::milliseconds pause = {}) {
  bytes block;
  block_writer writer(options, stream.size(),
                      [&](const unsigned char* d, size_t n) { block.insert(block.end(), d, d + n); });
  for (size_t at = 0; at < stream.size(); at += feed) {
    writer.write(stream.data() + at, std::min(feed, stream.size() - at));
    std::this_thread::sleep_for(pause);
  }
  writer.finish();
  return block;
}

ZSTD_frameHeader frame_header(const bytes& block) {
  ZSTD_frameHeader header;
  EXPECT_EQ(
      ZSTD_getFrameHeader(&header, block.data() + kPayloadHeaderSize, block.size() - kPayloadHeaderSize), 0u);
  return header;
}

std::vector<std::string> names_of(const std::vector<pack_input>& inputs) {
  std::vector<std::string> names;
  for (const pack_input& input : inputs) names.push_back(*utf16_to_utf8(input.name));
  return names;
}

class Pack : public ::testing::Test {
 protected:
  std::string path(const std::string& relative) const { return work_.file(relative); }
  // Expects collect_inputs to refuse, with `reason` in the message.
  void expect_refused(const std::string& main, const std::optional<std::string>& dir,
                      const std::string& reason) {
    try {
      collect_inputs(main, dir);
      ADD_FAILURE() << "accepted, expected: " << reason;
    } catch (const error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }

  temp_dir work_;
};

TEST_F(Pack, MainModuleFirstThenTheFolderInOrdinalOrder) {
  make_file(path("app/main.dll"), pattern(10));
  for (const char* name :
       {"b.txt", "B2.txt", "a/z.txt", "a-b", "a/b/c.dat", "_x", "\xC3\xA9.txt", "\xEF\xBC\xA1"}) {
    make_file(path("app/") + name, pattern(3));
  }
  std::vector<pack_input> inputs = collect_inputs(path("app/main.dll"), path("app"));
  // UTF-16 ordinal: 'B' < '_' < 'a' < 'b' < U+00E9 < U+FF21, and "a-b" < "a\..." as '-' < '\'.
  EXPECT_EQ(names_of(inputs),
            (std::vector<std::string>{"main.dll", "B2.txt", "_x", "a-b", "a\\b\\c.dat", "a\\z.txt", "b.txt",
                                      "\xC3\xA9.txt", "\xEF\xBC\xA1"}));
  EXPECT_EQ(inputs[0].size, 10u);
  EXPECT_EQ(inputs[1].path, path("app/B2.txt"));
}

TEST_F(Pack, MainModuleOutsideOrWithoutAFolder) {
  make_file(path("main.dll"), pattern(10));
  make_file(path("data/x.txt"), pattern(3));
  EXPECT_EQ(names_of(collect_inputs(path("main.dll"), path("data"))),
            (std::vector<std::string>{"main.dll", "x.txt"}));
  EXPECT_EQ(names_of(collect_inputs(path("main.dll"), std::nullopt)), (std::vector<std::string>{"main.dll"}));
}

TEST_F(Pack, MainModuleInsideTheFolderIsPackedOnce) {
  make_file(path("app/bin/main.dll"), pattern(10));
  make_file(path("app/x.txt"), pattern(3));
  ASSERT_EQ(symlink("bin/main.dll", path("app/alias.dll").c_str()), 0);
  ASSERT_EQ(link(path("app/bin/main.dll").c_str(), path("app/hard.dll").c_str()), 0);
  // Reached through "..", a link or directly: the same file. A hard link is another name.
  std::vector<std::string> expected = {"main.dll", "hard.dll", "x.txt"};
  EXPECT_EQ(names_of(collect_inputs(path("app/bin/main.dll"), path("app"))), expected);
  std::vector<pack_input> inputs = collect_inputs(path("app/bin/../bin/main.dll"), path("app//"));
  EXPECT_EQ(names_of(inputs), expected);
  EXPECT_EQ(inputs[1].path, path("app/hard.dll"));
}

TEST_F(Pack, FollowsSymbolicLinks) {
  make_file(path("main.dll"), pattern(10));
  make_file(path("elsewhere/lib/one.txt"), pattern(5));
  make_file(path("app/real.txt"), pattern(7));
  ASSERT_EQ(symlink(path("elsewhere/lib").c_str(), path("app/linked").c_str()), 0);
  ASSERT_EQ(symlink("real.txt", path("app/copy.txt").c_str()), 0);
  std::vector<pack_input> inputs = collect_inputs(path("main.dll"), path("app"));
  EXPECT_EQ(names_of(inputs),
            (std::vector<std::string>{"main.dll", "copy.txt", "linked\\one.txt", "real.txt"}));
  EXPECT_EQ(inputs[1].size, 7u);
}

TEST_F(Pack, RefusesLinkLoopsAndBrokenLinks) {
  make_file(path("main.dll"), pattern(10));
  make_file(path("loop/sub/x.txt"), pattern(1));
  ASSERT_EQ(symlink("..", path("loop/sub/up").c_str()), 0);
  expect_refused(path("main.dll"), path("loop"), "loop/sub/up: symbolic link loop");

  make_file(path("self/x.txt"), pattern(1));
  ASSERT_EQ(symlink(".", path("self/me").c_str()), 0);
  expect_refused(path("main.dll"), path("self"), "self/me: symbolic link loop");

  make_file(path("broken/x.txt"), pattern(1));
  ASSERT_EQ(symlink("nowhere", path("broken/gone").c_str()), 0);
  expect_refused(path("main.dll"), path("broken"), "broken/gone: broken symbolic link");
}

TEST_F(Pack, RefusesSpecialFiles) {
  make_file(path("main.dll"), pattern(10));
  mkdir(path("app").c_str(), 0777);
  ASSERT_EQ(mkfifo(path("app/pipe").c_str(), 0600), 0);
  expect_refused(path("main.dll"), path("app"), "app/pipe: not a regular file or folder");
}

struct bad_file_name {
  std::string relative;  // created under the folder
  const char* reason;
  std::string reported;  // the path the message must start with, under the folder
};

TEST_F(Pack, RefusesNamesWindowsCannotHoldNamingTheFile) {
  const bad_file_name cases[] = {
      {"nul.txt", "reserved device name", "nul.txt"},
      {"sub/CON", "reserved device name", "sub/CON"},
      {"com1.log", "reserved device name", "com1.log"},
      {"lpt3", "reserved device name", "lpt3"},
      {"a:b", "':'", "a:b"},
      {"what?.txt", "'?'", "what?.txt"},
      {"star*", "'*'", "star*"},
      {"pipe|", "'|'", "pipe|"},
      {"<angle>", "'<'", "<angle>"},
      {"quote\"", "'\"'", "quote\""},
      {"back\\slash", "separator", "back\\slash"},
      {"ctl\x01", "control character", "ctl\\x01"},
      {"new\nline", "control character", "new\\x0Aline"},
      {"dot.", "dot or space", "dot."},
      {"space ", "dot or space", "space "},
      {"dir./x.txt", "dot or space", "dir."},
      {"bad\xFFutf8", "not valid UTF-8", "bad\\xFFutf8"},
      {"sub/\xC3(", "not valid UTF-8", "sub/\\xC3("},
  };
  for (const bad_file_name& c : cases) {
    SCOPED_TRACE(printable(c.relative));
    temp_dir case_dir;
    make_file(case_dir.file("main.dll"), pattern(4));
    make_file(case_dir.file("app/ok.txt"), pattern(4));
    make_file(case_dir.file("app/" + c.relative), pattern(4));
    try {
      collect_inputs(case_dir.file("main.dll"), case_dir.file("app"));
      ADD_FAILURE() << "accepted";
    } catch (const error& e) {
      std::string message = e.what();
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_EQ(message.rfind(case_dir.file("app/" + c.reported) + ": ", 0), 0u) << message;
    }
  }
}

TEST_F(Pack, RefusesBadMainModuleNames) {
  make_file(path("nul.dll"), pattern(4));
  expect_refused(path("nul.dll"), std::nullopt, "nul.dll: reserved device name");
  make_file(path("x\\y.dll"), pattern(4));
  expect_refused(path("x\\y.dll"), std::nullopt, "separator");
  // The launcher refuses a first entry that is not named as a library; so does packing.
  for (const char* name : {"app.exe", "app", ".dll"}) {
    make_file(path(name), pattern(4));
    expect_refused(path(name), std::nullopt, "must end in \".dll\"");
  }
  make_file(path("App.DLL"), pattern(4));
  EXPECT_EQ(collect_inputs(path("App.DLL"), std::nullopt).size(), 1u);
}

TEST_F(Pack, RefusesNamesTooLongForTheLauncher) {
  make_file(path("main.dll"), pattern(4));
  // Four folders of 250 and a file of 20 units: 1020 units, plus 4 separators = 1024.
  std::string folders = path("app");
  for (int i = 0; i < 4; ++i) folders += "/" + std::string(250, 'a' + i);
  make_file(folders + "/" + std::string(19, 'f'), pattern(1));
  EXPECT_EQ(collect_inputs(path("main.dll"), path("app"))[1].name.size(), 1023u);
  make_file(folders + "/" + std::string(20, 'g'), pattern(1));
  expect_refused(path("main.dll"), path("app"), "more than the 1023");
}

TEST_F(Pack, RefusesNamesThatDifferOnlyInCase) {
  make_file(path("main.dll"), pattern(4));
  make_file(path("one/Data/a.txt"), pattern(1));
  make_file(path("one/data/A.TXT"), pattern(1));
  expect_refused(path("main.dll"), path("one"), "would be the same path on Windows");

  make_file(path("two/MAIN.DLL"), pattern(1));
  expect_refused(path("main.dll"), path("two"), "two/MAIN.DLL and " + path("main.dll"));

  make_file(path("three/lib"), pattern(1));
  make_file(path("three/LIB/x.dll"), pattern(1));
  expect_refused(path("main.dll"), path("three"), "same path");
}

TEST_F(Pack, RefusesMissingOrWrongInputs) {
  make_file(path("main.dll"), pattern(4));
  make_file(path("file.txt"), pattern(4));
  mkdir(path("folder").c_str(), 0777);
  expect_refused(path("missing.dll"), std::nullopt, "main module " + path("missing.dll") + ": No such file");
  expect_refused(path("folder"), std::nullopt, "main module " + path("folder") + ": not a regular file");
  expect_refused(path("main.dll"), path("missing"), "folder " + path("missing") + ": No such file");
  expect_refused(path("main.dll"), path("file.txt"), path("file.txt") + ": not a folder");
}

TEST_F(Pack, RefusesUnreadableFiles) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  make_file(path("main.dll"), pattern(4));
  make_file(path("app/secret.txt"), pattern(4));
  chmod(path("app/secret.txt").c_str(), 0);
  expect_refused(path("main.dll"), path("app"), "cannot read " + path("app/secret.txt"));
  make_file(path("locked/sub/x.txt"), pattern(4));
  chmod(path("locked/sub").c_str(), 0);
  expect_refused(path("main.dll"), path("locked"), "cannot read folder " + path("locked/sub"));
  chmod(path("locked/sub").c_str(), 0700);
}

TEST_F(Pack, RefusesAFileThatChangedAfterItWasSeen) {
  make_file(path("main.dll"), pattern(100));
  std::vector<pack_input> inputs = collect_inputs(path("main.dll"), std::nullopt);
  for (size_t size : {99, 101}) {
    make_file(path("main.dll"), pattern(size));
    try {
      pack_to_memory(inputs);
      ADD_FAILURE() << "packed a file of " << size << " bytes as 100";
    } catch (const error& e) {
      EXPECT_NE(std::string(e.what()).find("changed while"), std::string::npos) << e.what();
    }
  }
}

TEST_F(Pack, BlockLayoutAndStream) {
  make_file(path("main.dll"), pattern(5000));
  make_file(path("app/a.txt"), testing::text_bytes("hello"));
  make_file(path("app/empty"), {});
  std::vector<pack_input> inputs = collect_inputs(path("main.dll"), path("app"));
  bytes block = pack_to_memory(inputs);
  ASSERT_GE(block.size(), 16u);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 3), "QZY");
  EXPECT_EQ(block.size() % 8, 0u);
  EXPECT_EQ(testing::get_u64(block, block.size() - 8), block.size() - 8);
  verify_result result = verify_block({block.data(), block.size()});
  EXPECT_EQ(result.entries, 3u);
  EXPECT_EQ(result.file_bytes, 5005u);
  EXPECT_EQ(result.stream_bytes, stream_size(inputs));
}

TEST(PackWindow, DefaultIsTheSmallestPowerOfTwoHoldingTheStream) {
  const std::pair<uint64_t, int> cases[] = {
      {1, 10},
      {1024, 10},
      {1025, 11},
      {65536, 16},
      {65537, 17},
      {uint64_t{1} << 27, 27},
      {(uint64_t{1} << 27) + 1, 27},
      {uint64_t{1} << 40, 27},
  };
  for (auto [size, log] : cases) EXPECT_EQ(default_window_log(size), log) << size;
}

struct frame_case {
  size_t stream_size;
  std::optional<int> window_log;
  uint64_t expected_window;
};

TEST(PackWindow, FrameHeaderDeclaresTheChosenWindow) {
  const frame_case cases[] = {
      {100, std::nullopt, 1 << 10},     {5000, std::nullopt, 1 << 13},
      {3 << 20, std::nullopt, 1 << 22}, {100, 20, 1 << 20},  // an override larger than the stream
      {3 << 20, 12, 1 << 12},                                // and one smaller
  };
  for (const frame_case& c : cases) {
    pack_options options;
    options.level = 3;
    options.window_log = c.window_log;
    bytes block = write_stream(pattern(c.stream_size), options);
    ZSTD_frameHeader header = frame_header(block);
    EXPECT_EQ(header.windowSize, c.expected_window) << c.stream_size;
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN) << c.stream_size;
  }
}

TEST(PackFrame, ChecksumOnByDefaultAndOffOnRequest) {
  pack_options options;
  EXPECT_TRUE(options.checksum);
  EXPECT_EQ(frame_header(write_stream(pattern(1000), options)).checksumFlag, 1u);
  options.checksum = false;
  EXPECT_EQ(frame_header(write_stream(pattern(1000), options)).checksumFlag, 0u);
}

TEST(PackFrame, NeverStatesTheContentSize) {
  // Whether the stream goes in all at once or in pieces; a last write of one byte leaves
  // nothing but the held-back last byte.
  for (size_t feed : {size_t{1} << 30, size_t{7}, size_t{1}}) {
    ZSTD_frameHeader header = frame_header(write_stream(pattern(300), {}, feed));
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(header.frameType, ZSTD_frame);
  }
}

TEST(PackFrame, EveryLevelGivesABlockThatDecodes) {
  bytes stream;
  testing::append_record(stream, u"main.dll", pattern(70000));
  testing::append_end_marker(stream);
  for (int level = 1; level <= 22; ++level) {
    pack_options options;
    options.level = level;
    bytes block = write_stream(stream, options);
    EXPECT_NO_THROW(verify_block({block.data(), block.size()})) << "level " << level;
  }
}

TEST(PackFrame, RefusesOptionsOutOfRange) {
  const std::pair<int, std::optional<int>> cases[] = {
      {0, std::nullopt}, {23, std::nullopt}, {-1, std::nullopt}, {3, 9}, {3, 28}, {3, 0}};
  for (auto [level, window_log] : cases) {
    pack_options options;
    options.level = level;
    options.window_log = window_log;
    EXPECT_THROW(check_pack_options(options), usage_error) << level << " " << window_log.value_or(-1);
  }
  pack_options level_zero;
  level_zero.level = 0;
  EXPECT_THROW(write_stream(pattern(10), level_zero), usage_error);
}

TEST(PackFrame, WriterHoldsToTheAnnouncedSize) {
  block_writer writer({}, 10, [](const unsigned char*, size_t) {});
  writer.write(pattern(6).data(), 6);
  EXPECT_THROW(writer.write(pattern(6).data(), 6), error);
  EXPECT_THROW(writer.finish(), error);
}

// The block must not depend on the machine it was made on: libzstd promises that its
// multi-threaded output is the same for every worker count, and it must not depend on how
// the stream is cut into writes, nor on how far the workers get ahead of them. A small
// job size makes several jobs; a 2^27 window at a high level turns on long-distance
// matching. The stream fills its last job exactly, where the end of the frame once
// depended on timing (block_writer::write).
TEST(PackReproducible, SameBytesForAnyWorkerCountAndFeed) {
  bytes stream = pattern(3 << 20, 11);
  // (level, window log, frame size): the last two cut the stream into independent frames.
  const std::tuple<int, int, uint64_t> configurations[] = {
      {3, 16, 0}, {kDefaultLevel, 20, 0}, {19, 16, 0}, {19, 27, 0}, {3, 16, 1 << 20}, {kDefaultLevel, 20, 1 << 20}};
  for (auto [level, window_log, frame_size] : configurations) {
    SCOPED_TRACE("level " + std::to_string(level) + ", window log " + std::to_string(window_log) + ", frames of " +
                 std::to_string(frame_size));
    pack_options options;
    options.level = level;
    options.window_log = window_log;
    options.frame_size = frame_size;
    options.job_size = 512 << 10;
    options.workers = 1;
    bytes reference = write_stream(stream, options);
    for (int workers : {2, 3, 4}) {
      options.workers = workers;
      EXPECT_EQ(write_stream(stream, options), reference) << workers << " workers";
    }
    EXPECT_EQ(write_stream(stream, options, 4096 + 3), reference) << "small writes";
  }
  // One worker, and a job's worth per write with a pause after it: the worker finishes each
  // job long before the next write, so compressed output waits to be taken and the table
  // of jobs in flight is full when the last job's input arrives, as it can be on a busy
  // machine. That made the frame end differently.
  pack_options fast;
  fast.level = 3;
  fast.window_log = 16;
  fast.job_size = 512 << 10;
  fast.workers = 4;
  bytes fast_reference = write_stream(stream, fast);
  fast.workers = 1;
  EXPECT_EQ(write_stream(stream, fast, fast.job_size, std::chrono::milliseconds(200)), fast_reference)
      << "one worker ahead of paused writes";
  // The default: the fast levels' own fixed job size, over a stream of two jobs.
  bytes two_jobs = pattern(kFastJobSize + (1 << 20), 12);
  pack_options defaults;
  defaults.workers = 1;
  bytes reference = write_stream(two_jobs, defaults);
  defaults.workers = 3;
  EXPECT_EQ(write_stream(two_jobs, defaults), reference) << "3 workers, the default job size";
}

// The blocks of a fixed input are the ones earlier builds of this program wrote, byte for
// byte: a libzstd that compresses differently (another upstream version, a patched
// compressor, other build options) would change every application's executable. The
// digests were taken with libzstd 1.5.4.
TEST(PackReproducible, SameBytesAsEarlierBuilds) {
  bytes stream = pattern(1 << 20, 5);
  bytes text = testing::text_bytes("int run_code(int argc, wchar_t **argv, const wchar_t *path);\n");
  for (int i = 0; i < 2000; ++i) stream.insert(stream.end(), text.begin(), text.end());
  struct golden {
    int level;
    std::optional<int> window_log;
    bool checksum;
    uint64_t length;
    uint64_t digest;
    uint64_t frame_size = 0;  // 0: one frame, as every block before independent frames
  };
  const golden cases[] = {
      {19, std::nullopt, true, 779480, 0x657acf3e70cb9128},
      {3, std::nullopt, false, 795120, 0x4d2bade4969d44ee},
      {1, 12, true, 789016, 0xa9cb4ea0b845f2ad},
      {22, 27, true, 779480, 0x2fedc34280434f38},
      // Independent frames, taken when they came.
      {kDefaultLevel, std::nullopt, true, 830960, 0x0a22abbaff5f3970, 256 << 10},
      {19, std::nullopt, true, 779784, 0xcaba9bde1c479587, 256 << 10},
  };
  for (const golden& expected : cases) {
    SCOPED_TRACE("level " + std::to_string(expected.level));
    pack_options options;
    options.level = expected.level;
    options.window_log = expected.window_log;
    options.checksum = expected.checksum;
    options.frame_size = expected.frame_size;
    bytes block = write_stream(stream, options);
    uint64_t digest = 0xcbf29ce484222325u;  // FNV-1a
    for (unsigned char byte : block) digest = (digest ^ byte) * 0x100000001b3u;
    EXPECT_EQ(block.size(), expected.length);
    EXPECT_EQ(digest, expected.digest) << std::hex << "0x" << digest;
  }
}

// A stream longer than a frame becomes independent frames of the frame size (the last one
// shorter) and their table; one no longer than a frame is the single frame of earlier
// blocks, byte for byte, as is any stream with frame_size 0.
TEST(PackFrames, CutsTheStreamIntoFramesOfTheFrameSize) {
  bytes stream;
  testing::append_record(stream, u"main.dll", pattern((3 << 20) + 1000, 3));
  testing::append_record(stream, u"data\\b.bin", pattern(200000, 4));
  testing::append_end_marker(stream);
  pack_options options;
  options.level = 3;
  options.frame_size = 1 << 20;
  for (size_t feed : {SIZE_MAX, size_t{(1 << 20) - 1}, size_t{4096 + 3}}) {
    SCOPED_TRACE(feed);
    bytes block = write_stream(stream, options, feed);
    payload_walker walk;
    ASSERT_TRUE(walk.open(block.data(), block.size()));
    const walk_frame& facts = walk.frame();
    EXPECT_TRUE(facts.has_table);
    ASSERT_EQ(facts.frame_count, (stream.size() + (1 << 20) - 1) >> 20);
    for (size_t i = 0; i < facts.frame_count; ++i) {
      uint64_t expected = i + 1 < facts.frame_count ? uint64_t{1} << 20 : stream.size() - (i << 20);
      EXPECT_EQ(walk.frames()[i].stream_bytes, expected) << i;
      // Each frame alone decodes to its piece of the stream.
      const walk_frame_extent& f = walk.frames()[i];
      bytes piece(expected);
      EXPECT_EQ(ZSTD_decompress(piece.data(), piece.size(), block.data() + f.offset, f.size), expected);
      EXPECT_TRUE(std::equal(piece.begin(), piece.end(), stream.begin() + (i << 20)));
    }
    verify_result result = verify_block({block.data(), block.size()});
    EXPECT_EQ(result.stream_bytes, stream.size());
    std::string said = format_verified(result, block.size());
    EXPECT_NE(said.find("; 4 independent frames\n"), std::string::npos) << said;
  }
  // Exactly one frame's worth, and the whole stream as one frame.
  options.frame_size = stream.size();
  bytes one = write_stream(stream, options);
  options.frame_size = 0;
  EXPECT_EQ(write_stream(stream, options), one);
  payload_walker walk;
  ASSERT_TRUE(walk.open(one.data(), one.size()));
  EXPECT_FALSE(walk.frame().has_table);
  EXPECT_EQ(walk.frame().frame_count, 1u);
}

// Independent frames do not make the block depend on the machine either: one worker or
// three, one write or many, a frame that fills its jobs exactly or not.
TEST(PackFrames, SameBytesForAnyWorkerCountAndFeed) {
  for (size_t size : {size_t{3} << 20, (size_t{3} << 20) + 12345}) {
    bytes stream = pattern(size, 13);
    pack_options options;
    options.frame_size = 1 << 20;
    options.job_size = 256 << 10;
    options.workers = 1;
    bytes reference = write_stream(stream, options);
    options.workers = 3;
    EXPECT_EQ(write_stream(stream, options), reference) << size;
    EXPECT_EQ(write_stream(stream, options, 4096 + 3), reference) << size << ", small writes";
    options.job_size = 0;  // the frame's own quarter
    bytes quarters = write_stream(stream, options);
    options.workers = 1;
    EXPECT_EQ(write_stream(stream, options), quarters) << size << ", default jobs";
  }
}

TEST_F(Pack, SameFilesSameBlock) {
  make_file(path("main.dll"), pattern(200000));
  make_file(path("app/a/b.bin"), pattern(50000, 3));
  bytes first = pack_to_memory(collect_inputs(path("main.dll"), path("app")));
  bytes second = pack_to_memory(collect_inputs(path("main.dll"), path("app")));
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace onefile
