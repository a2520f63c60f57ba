/*
 * Classifies a PE image by its COFF machine and, when the CLR data directory is present, by the
 * Flags of the .NET runtime header it points to. read_program_kind first rejects a machine whose
 * optional header kind contradicts it. It then finds the runtime header through
 * image::file_offset, which only succeeds when all 72 bytes lie in one section's file data.
 * describe turns the result into text and falls back to machine_name for any other machine.
 */
#include "builder/pe/program_kind.h"

#include <cstdio>

#include "builder/base/error.h"
#include "builder/pe/pe_format.h"

namespace onefile::pe {
namespace {

// IMAGE_COR20_HEADER: 72 bytes, its Flags at 16.
constexpr size_t kClrHeaderSize = 72;
constexpr size_t kClrFlags = 16;
constexpr uint32_t kClrIlOnly = 0x00000001;
constexpr uint32_t kClr32BitRequired = 0x00000002;
constexpr uint32_t kClr32BitPreferred = 0x00020000;

}  // namespace

program_kind read_program_kind(const image& exe) {
  program_kind kind;
  kind.machine = exe.machine();
  const bool is_i386 = kind.machine == kMachineI386, is_amd64 = kind.machine == kMachineAmd64;
  if (is_i386 && exe.is_pe32_plus()) throw error("damaged: a 32-bit (x86) program with a 64-bit (PE32+) optional header");
  if (is_amd64 && !exe.is_pe32_plus()) throw error("damaged: an x86-64 program with a 32-bit (PE32) optional header");

  data_directory clr = exe.directory(kClrDirectory);
  // An address of 0 means there is no runtime header, and the directory's size is then ignored.
  if (clr.address == 0) {
    kind.arch = is_amd64 ? architecture::x86_64 : is_i386 ? architecture::x86 : architecture::other;
    return kind;
  }
  std::optional<size_t> at = exe.file_offset(clr.address, kClrHeaderSize);
  // The declared size must cover the 72 bytes read, and a larger size is accepted. When `at` is
  // present the Flags word at 16 lies inside the file.
  if (clr.size < kClrHeaderSize || !at) {
    throw error("damaged: its .NET runtime (CLR) header lies outside the file or is too short");
  }
  uint32_t flags = get32(exe.data() + *at + kClrFlags);
  // x86-64 .NET images are dotnet_x64 whatever their flags. Machines other than x86 and x86-64
  // stay `other` even with a runtime header, so runs_on_x86_64 rejects them.
  if (is_amd64) {
    kind.arch = architecture::dotnet_x64;
  } else if (!is_i386) {
    kind.arch = architecture::other;
  } else if ((flags & kClr32BitRequired) != 0 || (flags & kClrIlOnly) == 0) {
    // 32BITREQUIRED with 32BITPREFERRED is "any CPU, 32-bit preferred"; without IL-only
    // the image holds native x86 code (mixed mode), which only a 32-bit process runs.
    kind.arch = (flags & kClrIlOnly) != 0 && (flags & kClr32BitPreferred) != 0 ? architecture::dotnet_any_cpu_32
                                                                              : architecture::dotnet_x86;
  } else {
    // IL only without 32BITREQUIRED. 32BITPREFERRED alone leads here too and has no effect.
    kind.arch = architecture::dotnet_any_cpu;
  }
  return kind;
}

std::string machine_name(uint16_t machine) {
  const char* name = nullptr;
  switch (machine) {
    case 0xAA64: name = "ARM64"; break;
    case 0x01C0: name = "ARM"; break;
    case 0x01C4: name = "ARM Thumb-2"; break;
    case 0xA641: name = "ARM64EC"; break;
    case 0x0200: name = "Itanium"; break;
    case kMachineI386: name = "x86"; break;
    case kMachineAmd64: name = "x86-64"; break;
    default: break;
  }
  char number[24];
  std::snprintf(number, sizeof number, "machine 0x%04x", machine);
  // %04x gives four lowercase hex digits. Example: 0xAA64 gives "ARM64 (machine 0xaa64)", and
  // 0x1234 gives "an unknown machine 0x1234".
  return name ? std::string(name) + " (" + number + ")" : std::string("an unknown ") + number;
}

std::string describe(const program_kind& kind) {
  switch (kind.arch) {
    case architecture::x86_64: return "x86-64";
    case architecture::x86: return "x86";
    case architecture::dotnet_any_cpu: return ".NET any CPU";
    case architecture::dotnet_any_cpu_32: return ".NET any CPU, 32-bit preferred";
    case architecture::dotnet_x86: return ".NET x86";
    case architecture::dotnet_x64: return ".NET x64";
    case architecture::other: break;
  }
  // For `other`, the machine number is all that is known.
  return machine_name(kind.machine);
}

}  // namespace onefile::pe
