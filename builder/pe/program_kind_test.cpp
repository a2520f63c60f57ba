/*
 * Tests read_program_kind and describe on images built from testing::minimal_pe. That image has
 * its optional header at 0x98 and one section that maps RVAs 0x1000 to 0x2000 to the same file
 * offsets, so an RVA can be written directly as a file offset. program() patches the CLR directory
 * and the runtime header's Flags into that image. One test checks the description and
 * runs_on_x86_64 for each kind. The other checks the exact message for each damaged header,
 * whether image's constructor or read_program_kind raises it.
 */
#include "builder/pe/program_kind.h"

#include <gtest/gtest.h>

#include "builder/base/error.h"
#include "builder/testing/test_support.h"

namespace onefile::pe {
namespace {

constexpr uint16_t kI386 = 0x014C;
constexpr uint16_t kAmd64 = 0x8664;
constexpr uint32_t kIlOnly = 0x1, k32BitRequired = 0x2, k32BitPreferred = 0x20000;

// Little-endian into an existing buffer, which must already be long enough.
void put32(bytes& pe, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) pe[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// minimal_pe's program; with `clr_size`, a .NET runtime header at `clr_rva` (inside the
// one section, which holds RVAs 0x1000 to 0x2000) with `flags`.
bytes program(uint16_t machine, uint32_t clr_size = 0, uint32_t flags = 0, uint32_t clr_rva = 0x1800) {
  bytes pe = testing::minimal_pe(machine, false, {});
  if (clr_size != 0) {
    // This is the same directory start minimal_pe uses: PE32's 96 for x86 and PE32+'s 112 for
    // other machines. Entry 14 is the CLR directory.
    size_t directories = 0x98 + (machine == kI386 ? 96 : 112);
    put32(pe, directories + 8 * 14, clr_rva);
    put32(pe, directories + 8 * 14 + 4, clr_size);
    // Flags are written only when the whole 72-byte header lies in the section, so the
    // out-of-range RVAs used by the damaged cases never write past the buffer. Because file offset
    // equals RVA, clr_rva + 16 is the Flags' file offset.
    if (clr_rva >= 0x1000 && clr_rva + 72 <= 0x2000) put32(pe, clr_rva + 16, flags);
  }
  return pe;
}

TEST(ProgramKind, WhatTheHeadersSay) {
  struct {
    const char* what;
    bytes pe;
    const char* shown;
  } cases[] = {
      {"native 64-bit", program(kAmd64), "x86-64"},
      {"native 32-bit", program(kI386), "x86"},
      {"C#'s default: IL only", program(kI386, 72, kIlOnly), ".NET any CPU"},
      {"/platform:x86", program(kI386, 72, kIlOnly | k32BitRequired), ".NET x86"},
      {"/platform:anycpu32bitpreferred", program(kI386, 72, kIlOnly | k32BitRequired | k32BitPreferred),
       ".NET any CPU, 32-bit preferred"},
      // Mixed-mode code (C++/CLI) holds x86 instructions: only a 32-bit process runs it.
      {"mixed mode", program(kI386, 72, 0), ".NET x86"},
      {"/platform:x64", program(kAmd64, 72, kIlOnly), ".NET x64"},
      // A header larger than the 72 bytes read is fine.
      {"long CLR directory", program(kI386, 0x48 + 8, kIlOnly), ".NET any CPU"},
      {"ARM64", program(0xAA64), "ARM64 (machine 0xaa64)"},
      {"ARM64 .NET", program(0xAA64, 72, kIlOnly), "ARM64 (machine 0xaa64)"},
      {"a machine nobody knows", program(0x1234), "an unknown machine 0x1234"},
  };
  for (const auto& c : cases) {
    image exe(c.pe.data(), c.pe.size());
    program_kind kind = read_program_kind(exe);
    EXPECT_EQ(describe(kind), c.shown) << c.what;
    // Only descriptions of other machines contain "machine", and exactly those must not run on
    // x86-64.
    EXPECT_EQ(kind.runs_on_x86_64(), std::string(c.shown).find("machine") == std::string::npos) << c.what;
  }
}

TEST(ProgramKind, DamagedHeadersAreReported) {
  bytes claims_64 = program(kI386);
  // 0x98 holds the optional header's magic. image still accepts this file, so the error must come
  // from read_program_kind's check of machine against magic.
  claims_64[0x98] = 0x0B, claims_64[0x99] = 0x02;  // PE32+ magic on an x86 program
  bytes claims_32 = program(kAmd64);
  claims_32[0x98] = 0x0B, claims_32[0x99] = 0x01;
  bytes rom = program(kI386);
  rom[0x98] = 0x07;  // 0x107: a ROM image's optional header
  bytes short_optional = program(kI386);
  // 90 is below 96, where PE32's directories start, so image rejects the file before reading the
  // directory count.
  short_optional[0x94] = 90;  // PE32's directories start at 96
  // 0x1FF0 + 72 runs past 0x2000, the section's end, so file_offset fails. 0x7FFFFFF0 lies in no
  // section, and a size of 8 is under the 72 bytes required.
  struct {
    const char* what;
    bytes pe;
    const char* message;
  } cases[] = {
      {"x86 with PE32+", claims_64, "damaged: a 32-bit (x86) program with a 64-bit (PE32+) optional header"},
      {"x86-64 with PE32", claims_32, "damaged: an x86-64 program with a 32-bit (PE32) optional header"},
      {"ROM image", rom, "a PE file with an unknown optional header (magic 0x0107)"},
      {"short PE32 header", short_optional, "a PE file with a short optional header"},
      {"CLR beyond the section", program(kI386, 72, kIlOnly, 0x1FF0),
       "damaged: its .NET runtime (CLR) header lies outside the file or is too short"},
      {"CLR far outside", program(kAmd64, 72, kIlOnly, 0x7FFFFFF0),
       "damaged: its .NET runtime (CLR) header lies outside the file or is too short"},
      {"CLR too short", program(kI386, 8, kIlOnly),
       "damaged: its .NET runtime (CLR) header lies outside the file or is too short"},
  };
  // Either step may throw. Reaching ADD_FAILURE means both accepted the damaged image.
  for (const auto& c : cases) {
    try {
      image exe(c.pe.data(), c.pe.size());
      read_program_kind(exe);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace onefile::pe
