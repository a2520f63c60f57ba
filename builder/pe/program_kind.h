// What kind of program a PE image is: the machine it was built for and, for a .NET
// program, what its runtime header asks of the process it runs in.
#pragma once

#include <cstdint>
#include <string>

#include "builder/pe/pe_image.h"

namespace onefile::pe {

enum class architecture {
  x86_64,            // a native 64-bit program
  x86,               // a native 32-bit program, run by 64-bit Windows through WoW64
  dotnet_any_cpu,    // IL only: 64-bit on 64-bit Windows
  dotnet_any_cpu_32, // IL only, "32-bit preferred": Windows runs it 32-bit
  dotnet_x86,        // 32BITREQUIRED, or mixed-mode code for x86
  dotnet_x64,        // a .NET program whose headers are PE32+ for x86-64
  other,             // any other machine (ARM64, ARM, Itanium...): `machine` says which
};

struct program_kind {
  architecture arch = architecture::other;
  uint16_t machine = 0;
  bool dotnet() const {
    return arch == architecture::dotnet_any_cpu || arch == architecture::dotnet_any_cpu_32 ||
           arch == architecture::dotnet_x86 || arch == architecture::dotnet_x64;
  }
  // Whether a 64-bit Windows on x86-64 can start it.
  bool runs_on_x86_64() const { return arch != architecture::other; }
};

// Reads the kind from `exe`'s headers. Throws `error` saying what is wrong when they
// contradict each other: a 32-bit machine with a PE32+ optional header or the reverse, a
// .NET runtime header that does not lie inside the file or is too short.
program_kind read_program_kind(const image& exe);

// "x86-64", "x86", ".NET any CPU", ".NET any CPU, 32-bit preferred", ".NET x86",
// ".NET x64", or for another machine its name and number ("ARM64 (machine 0xaa64)").
std::string describe(const program_kind& kind);

// A machine's name and number, as `describe` gives it for one that cannot run.
std::string machine_name(uint16_t machine);

}  // namespace onefile::pe
