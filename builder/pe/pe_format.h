// Field offsets and values of the PE/COFF format that the executable writer reads and
// writes, and little-endian access to them (PE is little-endian on every machine).
#pragma once

#include <cstddef>
#include <cstdint>

#include "builder/base/files.h"

namespace onefile::pe {

inline uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(get16(p)) | static_cast<uint32_t>(get16(p + 2)) << 16;
}
inline uint64_t get64(const unsigned char* p) {
  return static_cast<uint64_t>(get32(p)) | static_cast<uint64_t>(get32(p + 4)) << 32;
}
inline void set16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void set32(unsigned char* p, uint32_t v) {
  set16(p, static_cast<uint16_t>(v));
  set16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void set64(unsigned char* p, uint64_t v) {
  set32(p, static_cast<uint32_t>(v));
  set32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void put16(bytes& out, uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
inline void put32(bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}
inline uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// DOS header: "MZ", and where the PE signature is.
inline constexpr size_t kDosSize = 64;
inline constexpr size_t kDosNewHeader = 0x3C;

// COFF file header, after "PE\0\0".
inline constexpr size_t kFileHeaderSize = 20;
inline constexpr size_t kMachine = 0;
inline constexpr size_t kNumberOfSections = 2;
inline constexpr size_t kTimeDateStamp = 4;
inline constexpr size_t kPointerToSymbolTable = 8;
inline constexpr size_t kSizeOfOptionalHeader = 16;
inline constexpr size_t kCharacteristics = 18;
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kFileExecutable = 0x0002;
inline constexpr uint16_t kFileDll = 0x2000;

// PE32+ optional header. A PE32 one (32-bit programs) has the same fields up to the
// subsystem; from the stack sizes on its fields are 4 bytes where PE32+ has 8, so its data
// directories start 16 bytes earlier (the *32 constants).
inline constexpr uint16_t kMagicPe32Plus = 0x20B;
inline constexpr uint16_t kMagicPe32 = 0x10B;
inline constexpr size_t kMagic = 0;
inline constexpr size_t kSizeOfInitializedData = 8;
inline constexpr size_t kSectionAlignment = 32;
inline constexpr size_t kFileAlignment = 36;
inline constexpr size_t kSizeOfImage = 56;
inline constexpr size_t kSizeOfHeaders = 60;
inline constexpr size_t kCheckSum = 64;
inline constexpr size_t kSubsystem = 68;
inline constexpr size_t kSizeOfStackReserve = 72;
inline constexpr size_t kNumberOfRvaAndSizes = 108;
inline constexpr size_t kDataDirectories = 112;
inline constexpr size_t kNumberOfRvaAndSizes32 = 92;
inline constexpr size_t kDataDirectories32 = 96;
inline constexpr uint16_t kSubsystemConsole = 3;
inline constexpr uint16_t kSubsystemWindows = 2;  // a GUI program: the system gives it no console

// Data directory indexes.
inline constexpr size_t kExportDirectory = 0;
inline constexpr size_t kResourceDirectory = 2;
inline constexpr size_t kSecurityDirectory = 4;  // its "address" is a file offset
inline constexpr size_t kClrDirectory = 14;      // a .NET program's runtime header

// Section header.
inline constexpr size_t kSectionHeaderSize = 40;
inline constexpr size_t kSectionVirtualSize = 8;
inline constexpr size_t kSectionVirtualAddress = 12;
inline constexpr size_t kSectionSizeOfRawData = 16;
inline constexpr size_t kSectionPointerToRawData = 20;
inline constexpr size_t kSectionCharacteristics = 36;
inline constexpr uint32_t kSectionInitializedData = 0x00000040;
inline constexpr uint32_t kSectionMemoryExecute = 0x20000000;
inline constexpr uint32_t kSectionMemoryRead = 0x40000000;
inline constexpr uint32_t kSectionMemoryWrite = 0x80000000;

}  // namespace onefile::pe
