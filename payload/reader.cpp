/*
 * Keeps one payload walker and the block it reads for the whole process, so these free functions
 * all share a single walk.
 */
#include "payload/reader.h"

namespace {

const unsigned char* payload_block = nullptr;
uint64_t payload_block_size = 0;
payload_walker walker;

}  // namespace

void set_payload_block(const unsigned char* block, uint64_t size) {
  payload_block = block;
  payload_block_size = size;
}

// Reading starts over each time, since the walker's open closes any earlier walk first.
bool open_payload() { return walker.open(payload_block, payload_block_size); }

payload_walker& payload_walk() { return walker; }

unsigned decode_payload_ahead() { return walker.decode_ahead(); }

void close_payload() { walker.close(); }
