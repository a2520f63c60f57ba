/*
 * Lists and verifies a block by walking its stream with read_stream and a visitor. The listing
 * visitor appends each entry's name and claimed size to the caller's vector. The verification
 * visitor only tallies entries and bytes, and verify_block then adds the frame facts read_stream
 * returns. The two format functions turn these results into report text.
 */
#include "builder/inspect/inspect.h"

#include <algorithm>

#include "builder/base/error.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

// Holds a reference to the caller's vector, so entries appended before read_stream throws stay
// with the caller.
class listing : public stream_visitor {
 public:
  explicit listing(std::vector<listed_entry>& entries) : entries_(entries) {}
  void begin_entry(size_t, const std::u16string& name, uint64_t size) override {
    entries_.push_back({name, size});
  }
  void entry_data(const unsigned char*, size_t) override {}
  void end_entry() override {}

 private:
  std::vector<listed_entry>& entries_;
};

class verification : public stream_visitor {
 public:
  // The walk has judged every name already, as the launcher does.
  void begin_entry(size_t, const std::u16string& name, uint64_t size) override {
    ++result.entries;
    result.file_bytes += size;
    // A record is counted as the name in UTF-16 with a two-byte terminator, an 8-byte size, then
    // the data: "main.dll" with 40000 bytes gives 18 + 8 + 40000 = 40026.
    result.stream_bytes += 2 * (name.size() + 1) + 8 + size;
  }
  void entry_data(const unsigned char*, size_t) override {}
  void end_entry() override {}

  verify_result result;
};

// Picks the singular form only for exactly 1, e.g. "1 entry" but "0 entries".
std::string count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void list_block(block_span block, std::vector<listed_entry>& entries) {
  listing visitor(entries);
  read_stream(block, visitor);
}

std::string format_listing(const std::vector<listed_entry>& entries) {
  // Starting at 1 keeps the padding arithmetic valid when every size is a single digit.
  size_t width = 1;
  // The sizes of a damaged block's entries are claims, and may add up past 64 bits.
  unsigned __int128 total = 0;
  for (const listed_entry& entry : entries) {
    width = std::max(width, std::to_string(entry.size).size());
    total += entry.size;
  }
  std::string out;
  for (const listed_entry& entry : entries) {
    std::string size = std::to_string(entry.size);
    out += std::string(width - size.size(), ' ') + size + "  " + printable(entry.name) + "\n";
  }
  std::string total_text;
  // std::to_string has no 128-bit overload, so the digits are built by hand. The do-while form
  // prints "0" for a zero total, e.g. for an empty list.
  do {
    total_text.insert(total_text.begin(), static_cast<char>('0' + static_cast<int>(total % 10)));
    total /= 10;
  } while (total != 0);
  // For example, sizes 2 and UINT64_MAX total 18446744073709551617, which a 64-bit sum would wrap.
  out += count(entries.size(), "entry", "entries") + ", " + total_text + (total_text == "1" ? " byte" : " bytes") + "\n";
  return out;
}

verify_result verify_block(block_span block) {
  verification visitor;
  visitor.result.frame = read_stream(block, visitor);
  // The end marker is never seen by begin_entry; adding its 2 bytes makes stream_bytes equal the
  // whole decoded stream's size.
  visitor.result.stream_bytes += 2;
  return visitor.result;
}

std::string format_verified(const verify_result& result, size_t block_size) {
  std::string out = "OK: " + count(result.entries, "entry", "entries") + ", " +
                    count(result.file_bytes, "byte", "bytes") + " of files; stream " +
                    count(result.stream_bytes, "byte", "bytes") + ", block " +
                    count(block_size, "byte", "bytes") + "; window " +
                    count(result.frame.window_size, "byte", "bytes") + "; ";
  out += result.frame.has_checksum ? "checksum verified" : "no checksum";
  if (result.frame.has_content_size) out += "; the frame header states its content size";
  if (result.frame.has_table) out += "; " + count(result.frame.frame_count, "independent frame", "independent frames");
  return out + "\n";
}

}  // namespace onefile
