// The payload block and the stream it carries. Shared by the launcher (reading) and the
// builder (writing); nothing here depends on either side.
//
// Block:  "QZY" | one Zstandard frame | zero padding | u64 LE count of the bytes before it,
//         the padding bringing the trailer to a multiple of 8.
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
