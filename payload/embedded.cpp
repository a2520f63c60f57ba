#include "payload/embedded.h"

// The linker's symbol for the image's own DOS header, the address every RVA counts from.
extern "C" const unsigned char __ImageBase[];

// The builder fills this in when it writes an executable (see embedded.h); the stub keeps
// the tag and zeros.
extern "C" __attribute__((used)) const embedded_descriptor onefile_embedded_descriptor = {
    {'o', 'n', 'e', 'f', 'i', 'l', 'e', '-', 'b', 'l', 'o', 'c', 'k', '-', 'v', '4'}, 0, 0, 0, {}};

namespace {

// The compiler knows the zeros the descriptor was defined with and would fold every
// read into a constant; reading through a pointer it cannot see into keeps the reads
// real, as the values in the mapped image are the builder's, not the compiler's.
const embedded_descriptor& descriptor() {
  const embedded_descriptor* d = &onefile_embedded_descriptor;
  asm("" : "+r"(d));
  return *d;
}

}  // namespace

const unsigned char* embedded_block_data() {
  uint32_t rva = descriptor().block_rva;
  return rva == 0 ? nullptr : __ImageBase + rva;
}

uint64_t embedded_block_size() { return descriptor().block_rva == 0 ? 0 : descriptor().block_size; }

const wchar_t* embedded_text(build_text which) {
  uint32_t rva = descriptor().text_rva[static_cast<size_t>(which)];
  return rva == 0 ? L"" : reinterpret_cast<const wchar_t*>(__ImageBase + rva);
}
