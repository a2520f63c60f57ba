/*
 * Tests block reading. A table of damaged blocks, each built from a good sample stream, must be
 * rejected by verify_block with a message containing an expected fragment. The locate_block tests
 * use bare blocks and executables written from the built-in stub. They check that only the bytes
 * the launcher reads are taken, even when an image has data after it. They also check that a stub
 * without a block, a DLL without the descriptor, and files that are neither a block nor an
 * executable are refused with reasons.
 */
#include "builder/inspect/block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "payload/format.h"
#include "builder/base/error.h"
#include "builder/base/builtin_stub.h"
#include "builder/executable/executable_writer.h"
#include "builder/pe/pe_image.h"
#include "builder/inspect/inspect.h"
#include "builder/testing/test_support.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

using testing::append_end_marker;
using testing::append_record;
using testing::compress_frame;
using testing::pattern;
using testing::wrap_block;

bytes good_stream() { return testing::sample_stream(); }

// An empty string means verify_block accepted the block, which assumes no rejection message is
// ever empty.
std::string verify_error(const bytes& block) {
  try {
    verify_block({block.data(), block.size()});
    return "";
  } catch (const error& e) {
    return e.what();
  }
}

struct damage {
  const char* what;
  std::function<bytes()> make;
  // For example, "cut short|doesn't match checksum" passes if the message contains either piece.
  const char* reason;  // a piece of the message; alternatives separated by '|'
};

bool mentions(const std::string& message, const std::string& reasons) {
  for (size_t start = 0;;) {
    size_t bar = reasons.find('|', start);
    // When no '|' is left, npos is passed as the count, so substr takes the rest of the string as
    // the last alternative.
    if (message.find(reasons.substr(start, bar == std::string::npos ? bar : bar - start)) !=
        std::string::npos) {
      return true;
    }
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

bytes flip(bytes block, size_t at) {
  // XOR with 0x40 always changes the byte. flip(good, 1) spoils the second header byte, and
  // flip(good, 3) the first byte after the 3-byte header, where the frame's magic begins.
  block[at] ^= 0x40;
  return block;
}

bytes stream_block(const std::function<void(bytes&)>& build, testing::frame_options options = {}) {
  bytes stream;
  build(stream);
  // The callback builds a raw stream, which is compressed as one frame with the given options and
  // wrapped into a block.
  return wrap_block(compress_frame(stream, options));
}

TEST(BlockReading, FindsEveryKindOfDamage) {
  const bytes frame = compress_frame(good_stream());
  const bytes good = wrap_block(frame);
  // The trailer is the last 8 bytes; trailer_at is both its offset and the count it should record.
  const size_t trailer_at = good.size() - 8;
  const damage cases[] = {
      {"empty file", [] { return bytes{}; }, "does not start with \"QZY\""},
      {"wrong header", [&] { return flip(good, 1); }, "does not start with \"QZY\""},
      {"header and trailer only", [] { return wrap_block({}); }, "no zstd frame"},
      {"no frame magic", [&] { return flip(good, 3); }, "no zstd frame"},
      {"truncated frame", [&] { return wrap_block(bytes(frame.begin(), frame.begin() + frame.size() / 2)); },
       "cut short"},
      {"frame without its checksum",
       // The padding may then pass for the checksum, which cannot match.
       [&] { return wrap_block(bytes(frame.begin(), frame.end() - 4)); }, "cut short|doesn't match checksum"},
      {"flipped byte in the middle", [&] { return flip(good, 3 + frame.size() / 2); }, "does not decode"},
      {"flipped checksum byte", [&] { return flip(good, 3 + frame.size() - 2); }, "does not decode"},
      {"trailer off by 8",
       [&] {
         bytes b = good;
         // The trailer now claims 8 bytes fewer than actually come before it.
         testing::set_u64(b, trailer_at, trailer_at - 8);
         return b;
       },
       "the trailer says"},
      {"no trailer", [&] { return bytes(good.begin(), good.end() - 8); }, "the trailer says"},
      {"garbage after the frame",
       [&] {
         bytes with_garbage = frame;
         // Eight nonzero bytes after the frame cannot be padding, so the frame's extent itself is
         // judged damaged.
         for (char c : std::string("GARBAGE!")) with_garbage.push_back(static_cast<unsigned char>(c));
         return wrap_block(with_garbage);
       },
       "damaged or cut short"},
      {"zero bytes beyond the padding",
       [&] {
         bytes extra = frame;
         // Eight extra zeros keep the trailer aligned but leave 8 more bytes than the padding
         // needs.
         extra.resize(extra.size() + 8, 0);
         return wrap_block(extra);
       },
       "between the frame and the trailer"},
      {"a second frame",
       [&] {
         bytes two = frame;
         // The same frame twice with no frame table, which is only allowed for one frame.
         two.insert(two.end(), frame.begin(), frame.end());
         return wrap_block(two);
       },
       "second frame without a table"},
      {"nonzero padding",
       [] {
         // A frame whose end needs padding (most do; look for one that does).
         for (size_t size = 100;; ++size) {
           bytes stream;
           append_record(stream, u"main.dll", pattern(size));
           append_end_marker(stream);
           bytes frame = compress_frame(stream);
           // A frame whose end, after the 3-byte header, falls on a multiple of 8 has no padding
           // to spoil; a 101-byte frame (3 + 101 = 104) is skipped.
           if ((3 + frame.size()) % 8 == 0) continue;
           bytes b = wrap_block(frame);
           // The byte just before the 8-byte trailer is the last padding byte.
           b[b.size() - 9] = 1;
           return b;
         }
       },
       "padding after the frame is not zero"},
      {"misaligned trailer",
       [&] {
         // Drops the trailer, adds one byte, and writes a trailer that counts its own offset
         // correctly, so only alignment fails. Since the old trailer was aligned, the new one
         // starts 1 past a multiple of 8.
         bytes b(good.begin(), good.end() - 8);
         b.push_back(0);
         size_t at = b.size();
         b.resize(at + 8);
         testing::set_u64(b, at, at);
         return b;
       },
       "not a multiple of 8"},
      {"missing end marker",
       [] { return stream_block([](bytes& s) { append_record(s, u"main.dll", pattern(100)); }); },
       "no end marker"},
      {"data after the end marker",
       [] {
         return stream_block([](bytes& s) {
           append_record(s, u"main.dll", pattern(100));
           append_end_marker(s);
           s.push_back(0);
         });
       },
       "data after its end marker"},
      {"entry shorter than its size",
       [] {
         return stream_block([](bytes& s) {
           append_record(s, u"main.dll", pattern(100));
           // Cuts 10 of the 100 data bytes; the message counts the entry from 1.
           s.resize(s.size() - 10);
         });
       },
       "10 bytes short inside entry 1 (main.dll)"},
      {"stream ends inside a size",
       [] {
         return stream_block([](bytes& s) {
           append_record(s, u"main.dll", {});
           // With no data, the last bytes are the size field, so cutting 3 bytes lands inside it.
           s.resize(s.size() - 3);
         });
       },
       "inside the size of entry 1"},
      {"stream ends inside a name",
       [] {
         return stream_block([](bytes& s) {
           append_record(s, u"main.dll", {});
           // One name unit with no terminator starts a second entry that never ends.
           testing::append_u16(s, u'x');
         });
       },
       "inside the name of entry 2"},
      {"name without its terminator within 1024 units",
       [] {
         return stream_block([](bytes& s) {
           // 1024 units plus a terminator do not fit the launcher's name buffer.
           append_record(s, std::u16string(1024, u'n'), {});
           append_end_marker(s);
         });
       },
       "entry 1: name longer than 1023"},
      {"no entries", [] { return stream_block(append_end_marker); }, "no entries"},
      {"unsafe name",
       [] {
         return stream_block([](bytes& s) {
           append_record(s, u"main.dll", {});
           // Rejected for its path, not its length, before any file would be written.
           append_record(s, u"..\\evil.dll", {});
           append_end_marker(s);
         });
       },
       "entry 2 \"..\\evil.dll\": '.' and '..'"},
      {"names equal but for case",
       [] {
         return stream_block([](bytes& s) {
           append_record(s, u"main.dll", {});
           // Differs only in case, which names the same file on Windows.
           append_record(s, u"Main.DLL", {});
           append_end_marker(s);
         });
       },
       "entry 2 \"Main.DLL\": same path on Windows as \"main.dll\""},
      {"a frame table whose frames are out of order",
       [] {
         std::vector<testing::table_record> records;
         std::vector<bytes> frames = testing::compress_frames(good_stream(), good_stream().size() / 3 + 1, &records);
         // The swap needs at least two records, so the split must give more than one frame. The
         // table's first entry then describes the second frame, reported as frame 1.
         std::swap(records[0], records[1]);
         frames.push_back(testing::frame_table(records));
         return wrap_block(testing::joined(frames));
       },
       "frame table does not match the frames: its entry for frame 1"},
      {"a frame table with a checksum that does not match",
       [] {
         std::vector<testing::table_record> records;
         std::vector<bytes> frames = testing::compress_frames(good_stream(), good_stream().size() / 3 + 1, &records);
         frames.push_back(testing::frame_table(records));
         // Flips one bit in the table's last byte, after the table has been appended.
         frames.back()[frames.back().size() - 1] ^= 1;
         return wrap_block(testing::joined(frames));
       },
       "frame table is damaged"},
      {"window too large for the launcher",
       [] {
         return stream_block(
             [](bytes& s) {
               append_record(s, u"main.dll", pattern(100));
               append_end_marker(s);
             },
             {true, false, 28});
       },
       "at most 134217728 bytes"},
  };
  // EXPECT rather than ASSERT, so every case runs and each failure names its case.
  for (const damage& c : cases) {
    std::string message = verify_error(c.make());
    EXPECT_NE(message, "") << c.what << ": accepted";
    EXPECT_TRUE(mentions(message, c.reason)) << c.what << ": " << message;
  }
}

// Concatenates the parts in order.
bytes joined(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// An executable written from the built-in stub around `block`.
bytes executable_for(const bytes& block) {
  temp_dir work;
  application_image app;
  app.block = block.data();
  app.block_size = block.size();
  {
    // The file is committed inside its own scope, so out is closed before the file is read back.
    output_file out(work.file("app.exe"), true);
    write_executable(onefile_builtin_stub, onefile_builtin_stub_size, app, out);
    out.commit();
  }
  return read_file(work.file("app.exe"));
}

TEST(Locate, ReadsTheBlockWhereTheLauncherHasIt) {
  bytes block = wrap_block(compress_frame(good_stream()));
  bytes exe = executable_for(block);
  // A signature appended after the image changes nothing.
  for (const bytes& file : {exe, joined({exe, block, pattern(64)})}) {
    block_span found = locate_block(file.data(), file.size());
    ASSERT_NE(found.data, nullptr);
    EXPECT_EQ(bytes(found.data, found.data + found.size), block);
    // The builder places the block at the start of the last section's raw data.
    EXPECT_EQ(found.data - file.data(), pe::image(file.data(), file.size()).sections().back().raw_offset);
  }
}

// What the launcher reads is judged, damaged or not; a good block elsewhere in the file
// (inside an executable given as the block, say) never stands in for it.
TEST(Locate, OnlyTheBlockTheLauncherReadsIsTaken) {
  bytes block = wrap_block(compress_frame(good_stream()));
  bytes damaged = block;
  // The last byte belongs to the trailer, so the recorded count no longer matches.
  damaged[damaged.size() - 1] ^= 1;  // a trailer that does not match
  bytes inner = executable_for(block);
  // A damaged block, a whole executable whose own block is good, and an empty block. Each is
  // located exactly as given and then rejected, so nothing deeper in the file is searched for.
  for (const bytes& given : {damaged, inner, bytes{}}) {
    bytes exe = executable_for(given);
    block_span found = locate_block(exe.data(), exe.size());
    EXPECT_EQ(bytes(found.data, found.data + found.size), given);
    EXPECT_NE(verify_error(given), "");
  }
}

TEST(Locate, AnExecutableWithoutABlockSaysWhy) {
  // The bare stub has an empty descriptor; the minimal DLL has none at all.
  bytes stub(onefile_builtin_stub, onefile_builtin_stub + onefile_builtin_stub_size);
  bytes dll = testing::minimal_pe(0x8664, true, {"run_code"});
  const std::pair<bytes, const char*> cases[] = {
      {stub, "couldn't find attached data header"},
      {dll, "without the launcher's descriptor"},
  };
  for (const auto& [file, reason] : cases) {
    try {
      locate_block(file.data(), file.size());
      // Reached only when locate_block returns instead of throwing.
      ADD_FAILURE() << reason;
    } catch (const error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

TEST(Locate, TakesAFileStartingWithTheHeaderAsTheBlock) {
  bytes block = wrap_block(compress_frame(good_stream()));
  // One extra byte breaks the trailer, yet the file is still taken whole.
  block.push_back(0);  // even a broken one: verify is to say what is wrong with it
  block_span found = locate_block(block.data(), block.size());
  EXPECT_EQ(found.data, block.data());
  EXPECT_EQ(found.size, block.size());
}

TEST(Locate, RefusesFilesWithoutABlock) {
  bytes block = wrap_block(compress_frame(good_stream()));
  for (const bytes& data : {bytes{}, testing::text_bytes("MZ"), joined({testing::text_bytes("MZ "), block}),
                            joined({pattern(100), block})}) {
    EXPECT_THROW(locate_block(data.data(), data.size()), error);
  }
}

}  // namespace
}  // namespace onefile
