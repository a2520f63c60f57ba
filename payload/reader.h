// The streaming reader over the embedded payload block. One reader per process; the
// decoder's output goes through a 131072-byte window and is copied once to the caller,
// except that a read of kPayloadDirectReadSize bytes or more, once the window is used
// up, is decoded straight into the caller's memory.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kPayloadWindowSize = 131072;
inline constexpr size_t kPayloadDirectReadSize = 32768;

// Which block open_payload reads; the launcher points it at the embedded block, tests at
// blocks of their own.
void set_payload_block(const unsigned char* block, uint64_t size);
// Checks the "QZY" header ("Error, couldn't find attached data header.") and creates the
// decoder ("Error, couldn't allocate memory.").
void open_payload();
// Exactly the next `size` bytes of the stream into dst, or "Error, couldn't decode
// attached data." and exit code 2.
void read_payload(void* dst, uint64_t size);
// Frees the decoder and the window.
void close_payload();

// After the end marker: decodes whatever the frame still holds and checks that the frame
// ends there (which also checks its content checksum, when it carries one). Ends the run
// with "Error, couldn't decode attached data." when the stream has bytes after the end
// marker, the frame is cut short, or the checksum does not match.
void finish_payload();
