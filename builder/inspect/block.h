// Reading payload blocks back: finding one (alone in a file, or inside a built
// executable), checking its framing and decoding its stream entry by entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace onefile {

struct block_span {
  const unsigned char* data = nullptr;
  size_t size = 0;
};

namespace pe {

// The payload block an executable's descriptor points at: exactly the bytes the launcher
// reads, whatever they hold (a signature appended after the image changes nothing).
// nullopt when `data` is not a PE file; throws an error saying why when it is one but
// carries no block: no launcher descriptor (not written by onefile-pack), an empty one
// (the bare stub), or one that points outside the file.
std::optional<block_span> embedded_block(const unsigned char* data, size_t size);

// The build texts of an executable's descriptor (payload/embedded.h), in the order of
// `build_text`, each "" where the descriptor's field is 0; nullopt when `data` is not a
// PE file. Throws as embedded_block does, and when a text runs past the file's data or
// is not NUL-terminated there.
std::optional<std::vector<std::u16string>> embedded_texts(const unsigned char* data, size_t size);

}  // namespace pe

// A file that starts with "QZY" is taken as a block, all of it. A Windows executable's
// block is exactly what the launcher reads: the bytes its descriptor points at
// (payload/embedded.h), however damaged, so that checking them says what is wrong. A
// block anywhere else in the file (inside another executable given as a block, say) is
// not the launcher's and is never taken. Throws when there is none, or when the file is
// neither a block nor an executable.
block_span locate_block(const unsigned char* data, size_t size);

struct frame_facts {
  size_t frame_size = 0;     // the frames' bytes after "QZY", the frame table's included
  uint64_t window_size = 0;  // as the frame headers declare it (the largest)
  bool has_checksum = false;  // every frame carries one
  bool has_content_size = false;
  size_t frame_count = 1;    // independent frames; more than one come with a table
  bool has_table = false;
  uint64_t first_frame_stream_bytes = 0;  // what the table records for the first frame; 0 without a table
};

// Checks everything about the block's layout that needs no decoding: the header, the
// frames' extents, the frame table against them, the padding, the trailer; and that the
// launcher's decoder accepts every frame's window. Throws an error saying what is wrong.
frame_facts check_block_framing(block_span block);

// Receives a decoded stream's entries in order.
class stream_visitor {
 public:
  virtual ~stream_visitor() = default;
  // `index` counts from 0; entry 0 is the main module.
  virtual void begin_entry(size_t index, const std::u16string& name, uint64_t size) = 0;
  virtual void entry_data(const unsigned char* data, size_t size) = 0;
  virtual void end_entry() = 0;
};

// Decodes the block's frame (checking its framing first) and hands each entry to
// `visitor`. Throws when the frame does not decode (which includes a checksum that does
// not match) or when the stream is not records followed by the end marker and nothing
// else. Names are only checked to fit the launcher's buffer; judging them is up to the
// visitor.
frame_facts read_stream(block_span block, stream_visitor& visitor);

}  // namespace onefile
