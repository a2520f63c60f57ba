/*
 * Finds a payload block in a file and decodes it with a payload_walker, turning any walker fault
 * into an error message. A file starting with the payload header is taken whole as the block.
 * Otherwise the block is the span that a PE image's launcher descriptor points at.
 * check_block_framing only opens the walker. read_stream also decodes the stream and feeds each
 * entry to a stream_visitor in chunks. Both describe the frame layout as frame_facts, and both
 * build their error text from the walker's report through describe.
 */
#include "builder/inspect/block.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "payload/embedded.h"
#include "payload/format.h"
#include "payload/walker.h"
#include "builder/base/error.h"
#include "builder/executable/descriptor.h"
#include "builder/base/interrupt.h"
#include "builder/pack/names.h"
#include "builder/base/utf.h"
#include "builder/pe/pe_format.h"
#include "builder/pe/pe_image.h"

namespace onefile {
namespace {

// Picks the singular only for exactly one: size_text(1) gives "1 byte", size_text(0) gives "0
// bytes".
std::string size_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// The walker counts entries from 0 and messages count from 1, so index 0 becomes "entry 1".
std::string entry_number(size_t index) { return "entry " + std::to_string(index + 1); }

// The walker's report in words. `names` holds the names of the entries recorded so far
// (for a collision's earlier entry); `walk` still holds the name the report is about.
std::string describe(const payload_walker& walk, const std::vector<std::u16string>& names) {
  // What r.value and r.expected hold depends on the fault, so each case reads only the fields that
  // fit its wording.
  const walk_report& r = walk.report();
  // Built for every fault, but only the entry-level cases below quote it.
  std::u16string name(walk.name(), walk.name_length());
  std::string entry = entry_number(r.entry);
  switch (r.fault) {
    // No fault breaks out to the generic text at the end, so a walk that stopped without a
    // recorded fault still yields a message.
    case walk_fault::none:
      break;
    case walk_fault::no_header:
      return "not a payload block: it does not start with \"QZY\"";
    case walk_fault::too_short:
      return "the block is " + size_text(r.value) + " long, too short to hold a frame and a trailer";
    case walk_fault::trailer_mismatch:
      return "the trailer says " + size_text(r.value) + " come before it, but " + std::to_string(r.expected) + " do";
    case walk_fault::trailer_misaligned:
      return "the trailer starts at offset " + std::to_string(r.value) + ", not a multiple of " +
             std::to_string(kPayloadAlignment);
    case walk_fault::no_frame:
      return "no zstd frame after the \"QZY\" header";
    case walk_fault::frame_extent:
      return std::string("the zstd frame is damaged or cut short: ") + r.decoder_error;
    case walk_fault::padding_size:
      return size_text(r.value) + " between the frame and the trailer, where " + std::to_string(r.expected) +
             " of padding belong";
    case walk_fault::padding_not_zero:
      return "the padding after the frame is not zero";
    case walk_fault::frame_header:
      return "the zstd frame header is damaged";
    case walk_fault::window_too_large:
      // The limit is 1 << kMaxWindowLog; the tests expect 134217728 here, which is 1 << 27.
      return "the frame needs a " + size_text(r.value) + " window; the launcher's decoder takes at most " +
             size_text(uint64_t{1} << kMaxWindowLog);
    case walk_fault::stray_frame:
      return "a frame at offset " + std::to_string(r.value) +
             " where none belongs (after the frame table, a skippable frame that is not the table, or a second "
             "frame without a table)";
    case walk_fault::table_damaged:
      return "the frame table is damaged (its tag, size, count or checksum is wrong)";
    case walk_fault::table_mismatch:
      // r.value is a zero-based frame index, shown counting from 1.
      return "the frame table does not match the frames: its entry for frame " + std::to_string(r.value + 1) +
             " (or the count) is wrong";
    case walk_fault::frame_size_mismatch:
      return "frame " + std::to_string(r.value + 1) + " decodes to other than the frame table's count of bytes";
    case walk_fault::no_memory:
      return "out of memory";
    case walk_fault::frame_damaged:
      return std::string("the frame does not decode: ") + r.decoder_error;
    case walk_fault::frame_cut_short:
      return "the zstd frame is cut short";
    case walk_fault::no_end_marker:
      return "the stream has no end marker";
    case walk_fault::cut_in_name:
      return "the stream ends inside the name of " + entry;
    case walk_fault::cut_in_size:
      return "the stream ends inside the size of " + entry + " (" + printable(name) + ")";
    case walk_fault::cut_in_data:
      return "the stream ends " + size_text(r.value) + " short inside " + entry + " (" + printable(name) + ")";
    case walk_fault::name_too_long:
      // The capacity includes the terminating NUL, so the longest accepted name is one unit
      // shorter; the tests expect 1023.
      return entry + ": name longer than " + std::to_string(kEntryNameCapacity - 1) + " UTF-16 units";
    case walk_fault::bad_name:
      return entry + " " + quoted(name) + ": " + entry_name_problem(name);
    case walk_fault::same_path:
      return entry + " " + quoted(name) + ": same path on Windows as " +
             (r.earlier < names.size() ? quoted(names[r.earlier]) : entry_number(r.earlier));
    case walk_fault::not_main_module:
      return entry + " " + quoted(name) +
             ": the first entry is the main module, and its name must end in \".dll\"";
    case walk_fault::no_entries:
      return "the stream holds no entries, not even the main module";
    case walk_fault::data_after_end:
      return "the stream has data after its end marker";
  }
  return "the block is damaged";
}

// first_frame_stream_bytes reads frames()[0] only when a table exists and the count is nonzero, so
// an empty frame list is never indexed; otherwise it is 0.
frame_facts facts_of(const payload_walker& walk) {
  const walk_frame& frame = walk.frame();
  return {frame.frame_size,
          frame.window_size,
          frame.has_checksum,
          frame.has_content_size,
          frame.frame_count,
          frame.has_table,
          frame.has_table && frame.frame_count > 0 ? walk.frames()[0].stream_bytes : 0};
}

}  // namespace

namespace pe {

std::optional<block_span> embedded_block(const unsigned char* data, size_t size) {
  std::optional<image> exe;
  try {
    // A failed PE parse throws error and means "not a PE file", so it becomes nullopt. Every later
    // failure throws with a reason instead.
    exe.emplace(data, size);
  } catch (const error&) {
    return std::nullopt;
  }
  std::optional<size_t> descriptor = find_descriptor(*exe);
  if (!descriptor) {
    throw error("a Windows executable without the launcher's descriptor (not one onefile-pack wrote), so no "
                "payload block");
  }
  // find_descriptor gives a file offset; the block's RVA and 64-bit length are read at fixed field
  // offsets from it.
  uint32_t rva = get32(data + *descriptor + kDescriptorBlockRva);
  uint64_t length = get64(data + *descriptor + kDescriptorBlockSize);
  if (rva == 0) {
    throw error("no payload block where the launcher reads it: its descriptor is empty, as in the bare stub (the "
                "launcher would say \"couldn't find attached data header\")");
  }
  // Comparing length with size first means the cast to size_t cannot truncate. file_offset must
  // then map the whole range [rva, rva + length) into file data.
  std::optional<size_t> offset = length <= size ? exe->file_offset(rva, static_cast<size_t>(length)) : std::nullopt;
  if (!offset) throw error("the launcher's descriptor points beyond the file's data");
  // The span points into the caller's buffer and is valid only while that buffer lives.
  return block_span{data + *offset, static_cast<size_t>(length)};
}

std::optional<std::vector<std::u16string>> embedded_texts(const unsigned char* data, size_t size) {
  if (!embedded_block(data, size)) return std::nullopt;  // the descriptor's own errors first
  // embedded_block has already parsed this image and found the descriptor, so reparsing here
  // cannot fail and find_descriptor is dereferenced without a check.
  image exe(data, size);
  size_t descriptor = *find_descriptor(exe);
  std::vector<std::u16string> texts;
  for (size_t i = 0; i < static_cast<size_t>(build_text::count); ++i) {
    // One 4-byte RVA per build_text value, laid out one after another from kDescriptorTextRva.
    uint32_t rva = get32(data + descriptor + kDescriptorTextRva + 4 * i);
    std::u16string text;
    // The condition tests rva, not at, so a zero field yields "" at once. Otherwise UTF-16 units
    // are read until a NUL. Each 2-byte unit is mapped on its own, so a text that crosses the end
    // of the file data throws.
    for (uint32_t at = rva; rva != 0; at += 2) {
      std::optional<size_t> offset = exe.file_offset(at, 2);
      if (!offset) throw error("a text of the launcher's descriptor runs beyond the file's data");
      char16_t c = static_cast<char16_t>(get16(data + *offset));
      if (c == 0) break;
      text.push_back(c);
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace pe

block_span locate_block(const unsigned char* data, size_t size) {
  // The size check keeps memcmp inside a file shorter than the header. Any file with the header
  // counts as a block, even a damaged one, so verifying it can say what is wrong.
  if (size >= kPayloadHeaderSize && std::memcmp(data, kPayloadHeader, kPayloadHeaderSize) == 0) {
    return {data, size};
  }
  // embedded_block throws its own reason for an executable without a block; nullopt means the data
  // is not a PE file at all.
  if (std::optional<block_span> block = pe::embedded_block(data, size)) return *block;
  throw error("neither a payload block (it would start with \"QZY\") nor a Windows executable");
}

frame_facts check_block_framing(block_span block) {
  payload_walker walk;
  // Opening checks the layout without decoding entries, so no names exist yet and describe gets an
  // empty list.
  if (!walk.open(block.data, block.size)) throw error(describe(walk, {}));
  return facts_of(walk);
}

frame_facts read_stream(block_span block, stream_visitor& visitor) {
  payload_walker walk;
  std::vector<std::u16string> names;
  // One buffer is reused for every entry's data.
  std::vector<unsigned char> chunk(kWalkWindowSize);
  // When open fails, the loop is skipped; finished() is then false and the open fault is reported
  // below.
  if (walk.open(block.data, block.size)) {
    walk.decode_ahead();
    while (walk.next()) {
      // Names are kept so that a later same_path fault can quote the earlier entry's name.
      names.emplace_back(walk.name(), walk.name_length());
      visitor.begin_entry(walk.index(), names.back(), walk.size());
      while (walk.left() > 0) {
        // Checked once per chunk, so a long entry can still be interrupted.
        check_interrupted();
        // k is the smaller of the remaining bytes and the buffer size; with 10 bytes left and a
        // larger buffer, k is 10.
        size_t k = walk.left() < chunk.size() ? static_cast<size_t>(walk.left()) : chunk.size();
        if (!walk.read(chunk.data(), k)) break;
        visitor.entry_data(chunk.data(), k);
      }
      // A failed read leaves bytes unread; end_entry is skipped, so the visitor never sees a cut
      // entry as complete.
      if (walk.left() > 0) break;
      visitor.end_entry();
    }
  }
  // finished() is true only for a walk that ended cleanly; any other stop throws with the report,
  // quoting earlier names where needed.
  if (!walk.finished()) throw error(describe(walk, names));
  return facts_of(walk);
}

}  // namespace onefile
