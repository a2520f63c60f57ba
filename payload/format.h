// The payload block and the stream it carries. Shared by the launcher (reading) and the
// builder (writing); nothing here depends on either side.
//
// Block:  "QZY" | frames | zero padding | u64 LE count of the bytes before it, the padding
//         bringing the trailer to a multiple of 8. The frames are either
//           one Zstandard frame holding the whole stream (every block up to now, and any
//           stream that fits one frame), or
//           several independent Zstandard frames, each holding the next piece of the
//           stream, then the frame table below in a skippable frame.
//         Either way the frames are one valid zstd stream that a single decoder reads from
//         end to end (it passes over the table); the table lets a reader decode the frames
//         apart, on several threads, and know where each one's bytes belong.
// Table:  skippable frame magic kFrameTableMagic (u32 LE), its content size (u32 LE), then
//           "QZYT"                                         4 bytes
//           n, the count of data frames (u32 LE, 1 or more) 4 bytes
//           per data frame, in block order:                 24 bytes each
//             offset of the frame in the block (u64 LE, "QZY" at 0)
//             the frame's compressed size (u64 LE)
//             the stream bytes it decodes to (u64 LE)
//           XXH64 (seed 0) of the content bytes before it   8 bytes (u64 LE)
//         The frames follow one another from offset 3 with nothing in between, the table
//         right after the last. A reader trusts none of it: the offsets and sizes must be
//         the frames it finds, and every frame must decode to exactly its count.
// Stream: records of (UTF-16LE name, 0x0000) (u64 LE size) (size bytes), then an empty
//         name (a single 0x0000 unit) as the end marker. The first record is the main module.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned char kPayloadHeader[3] = {'Q', 'Z', 'Y'};
inline constexpr size_t kPayloadHeaderSize = 3;
inline constexpr size_t kPayloadTrailerSize = 8;
inline constexpr size_t kPayloadAlignment = 8;
// With its terminator a name fits the launcher's entry name buffer.
inline constexpr size_t kEntryNameCapacity = 1024;
// The largest window a frame may declare (2^27): libzstd's default decoder limit.
inline constexpr int kMaxWindowLog = 27;

// The frame table (above).
inline constexpr uint32_t kFrameTableMagic = 0x184D2A5B;  // a zstd skippable frame's (0x184D2A5?)
inline constexpr unsigned char kFrameTableTag[4] = {'Q', 'Z', 'Y', 'T'};
inline constexpr size_t kSkippableHeaderSize = 8;
inline constexpr size_t kFrameTableFixedSize = 16;  // tag, count, checksum
inline constexpr size_t kFrameTableRecordSize = 24;
