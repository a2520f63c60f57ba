// The launcher's one walk over its payload block (payload/walker.h), for the whole
// process: the parent reads every entry through it, the child only the first name. What
// the walk reports, the launcher turns into its message and exit code.
#pragma once

#include <cstdint>

#include "payload/walker.h"

// Which block open_payload reads; the launcher points it at the embedded block.
void set_payload_block(const unsigned char* block, uint64_t size);
// Starts the walk over that block (again, after close_payload); false with a report when
// the block's layout is wrong or memory runs out.
bool open_payload();
payload_walker& payload_walk();
// From the frame being read on, the frames are decoded on one thread per core (up to four)
// (payload_walker::decode_ahead); the threads it started.
unsigned decode_payload_ahead();
// Frees the decoder, the window and the names seen.
void close_payload();
