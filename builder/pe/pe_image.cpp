/*
 * Parses a PE image in place from borrowed bytes, which must outlive the image. The constructor
 * follows the DOS header's pointer to the PE signature, then reads the COFF file header, the
 * optional header and the section table, checking before each read that it lies inside the given
 * size, and throws `error` otherwise. It keeps the header offsets, a few header values and a copy
 * of each section header. The other optional-header accessors read the bytes directly on every
 * call. file_offset and end_of_sections use the copied section table to map RVAs to file offsets
 * and to find where section data ends.
 */
#include "builder/pe/pe_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "builder/base/error.h"
#include "builder/pe/pe_format.h"

namespace onefile::pe {

image::image(const unsigned char* data, size_t size) : data_(data), size_(size) {
  if (size < kDosSize || data[0] != 'M' || data[1] != 'Z') throw error("not a PE file (no MZ header)");
  size_t signature = get32(data + kDosNewHeader);
  // The offset is compared with size before the subtraction, so a huge pointer cannot wrap. The
  // file must hold the four signature bytes and the whole 20-byte file header after them.
  if (signature > size || size - signature < 4 + kFileHeaderSize ||
      data[signature] != 'P' || data[signature + 1] != 'E' || data[signature + 2] != 0 ||
      data[signature + 3] != 0) {
    throw error("not a PE file (no PE signature where the MZ header points)");
  }
  file_header_ = signature + 4;
  machine_ = get16(data + file_header_ + kMachine);
  file_characteristics_ = get16(data + file_header_ + kCharacteristics);
  size_t optional_size = get16(data + file_header_ + kSizeOfOptionalHeader);
  optional_header_ = file_header_ + kFileHeaderSize;
  section_table_ = optional_header_ + optional_size;
  size_t count = get16(data + file_header_ + kNumberOfSections);
  // The section table follows the optional header and is checked to fit, and optional_size is at
  // least 2, so the magic read next lies inside the file. count is at most 65535, so count * 40
  // cannot overflow.
  if (optional_size < 2 || section_table_ + count * kSectionHeaderSize > size) {
    throw error("a PE file cut short (its headers end beyond the file)");
  }
  magic_ = get16(data + optional_header_ + kMagic);
  if (magic_ != kMagicPe32Plus && magic_ != kMagicPe32) {
    char magic[8];
    std::snprintf(magic, sizeof magic, "0x%04x", magic_);
    throw error(std::string("a PE file with an unknown optional header (magic ") + magic + ")");
  }
  size_t directories = directories_offset();
  // optional_size is tested first so the count field, just before the directories, is read only
  // when it lies in the header. Dividing instead of multiplying keeps a huge count from
  // overflowing. Example: PE32 with optional_size 240 has room for (240 - 96) / 8 = 18
  // directories.
  if (optional_size < directories || directory_count() > (optional_size - directories) / 8) {
    throw error("a PE file with a short optional header");
  }
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* h = data + section_table_ + i * kSectionHeaderSize;
    section s;
    // A name that fills all 8 bytes has no NUL, so strnlen is limited to 8.
    s.name.assign(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 8));
    s.virtual_size = get32(h + kSectionVirtualSize);
    s.virtual_address = get32(h + kSectionVirtualAddress);
    s.raw_size = get32(h + kSectionSizeOfRawData);
    s.raw_offset = get32(h + kSectionPointerToRawData);
    s.characteristics = get32(h + kSectionCharacteristics);
    // Sections with no file data are not checked, so their raw_offset may be anything. Comparing
    // before subtracting avoids wraparound of raw_offset + raw_size.
    if (s.raw_size != 0 && (s.raw_offset > size || size - s.raw_offset < s.raw_size)) {
      throw error("a PE file cut short (section " + std::to_string(i + 1) + " ends beyond the file)");
    }
    sections_.push_back(s);
  }
}

uint32_t image::section_alignment() const { return get32(data_ + optional_header_ + kSectionAlignment); }
uint32_t image::file_alignment() const { return get32(data_ + optional_header_ + kFileAlignment); }
uint32_t image::size_of_headers() const { return get32(data_ + optional_header_ + kSizeOfHeaders); }
uint32_t image::size_of_image() const { return get32(data_ + optional_header_ + kSizeOfImage); }
uint32_t image::checksum() const { return get32(data_ + optional_header_ + kCheckSum); }
uint16_t image::subsystem() const { return get16(data_ + optional_header_ + kSubsystem); }
uint64_t image::stack_reserve() const {
  const unsigned char* p = data_ + optional_header_ + kSizeOfStackReserve;
  // PE32 keeps this field as 4 bytes at the same offset, and PE32+ as 8.
  return is_pe32_plus() ? get64(p) : get32(p);
}
uint32_t image::time_stamp() const { return get32(data_ + file_header_ + kTimeDateStamp); }
uint32_t image::symbol_table() const { return get32(data_ + file_header_ + kPointerToSymbolTable); }
size_t image::directory_count() const {
  return get32(data_ + optional_header_ + (is_pe32_plus() ? kNumberOfRvaAndSizes : kNumberOfRvaAndSizes32));
}
size_t image::directories_offset() const { return is_pe32_plus() ? kDataDirectories : kDataDirectories32; }

data_directory image::directory(size_t index) const {
  // The constructor proved that every index below the count lies inside the optional header.
  if (index >= directory_count()) return {};
  const unsigned char* p = data_ + optional_header_ + directories_offset() + 8 * index;
  return {get32(p), get32(p + 4)};
}

size_t image::end_of_sections() const {
  // The end starts at the headers' end, clamped to the file, so an image without sections ends
  // there. Example: headers 0x200 and one section at 0x1000 of 0x1000 bytes give 0x2000.
  size_t end = std::min<size_t>(size_of_headers(), size_);
  for (const section& s : sections_) {
    if (s.raw_size != 0) end = std::max<size_t>(end, size_t{s.raw_offset} + s.raw_size);
  }
  return end;
}

std::optional<size_t> image::file_offset(uint32_t rva, size_t size) const {
  for (const section& s : sections_) {
    // The first section holding all `size` bytes wins. The offset within the section is checked
    // against raw_size before the subtraction in the size test, so that subtraction cannot wrap.
    // Bytes beyond raw_size, even inside virtual_size, are not found. Example: a section at RVA
    // 0x1000 and file 0x400 with raw 0x200 maps rva 0x1180 with size 0x80 to 0x580, but size 0x81
    // fails.
    if (rva >= s.virtual_address && rva - s.virtual_address <= s.raw_size &&
        size <= s.raw_size - (rva - s.virtual_address)) {
      return size_t{s.raw_offset} + (rva - s.virtual_address);
    }
  }
  return std::nullopt;
}

}  // namespace onefile::pe
