// Reading a PE image's headers from its bytes: the file and optional headers, the data
// directories and the section table, each checked to lie inside the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace onefile::pe {

struct section {
  std::string name;
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t raw_size = 0;
  uint32_t raw_offset = 0;
  uint32_t characteristics = 0;
};

struct data_directory {
  uint32_t address = 0;
  uint32_t size = 0;
};

class image {
 public:
  // Throws `error` when `data` is not a PE file whose headers and sections fit in it,
  // saying what it is instead: "not a PE file (no MZ header)", "a PE file cut short
  // (...)", "a PE file with an unknown optional header (magic 0x0107)", ...
  image(const unsigned char* data, size_t size);

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

  uint16_t machine() const { return machine_; }
  uint16_t file_characteristics() const { return file_characteristics_; }
  // 0x20B for PE32+ (64-bit), 0x10B for PE32 (32-bit): the only two the constructor takes.
  uint16_t magic() const { return magic_; }
  bool is_pe32_plus() const { return magic_ == 0x20B; }

  // Offsets in the file.
  size_t file_header_offset() const { return file_header_; }
  size_t optional_header_offset() const { return optional_header_; }
  size_t section_table_offset() const { return section_table_; }

  uint32_t section_alignment() const;
  uint32_t file_alignment() const;
  uint32_t size_of_headers() const;
  uint32_t size_of_image() const;
  uint32_t checksum() const;
  uint16_t subsystem() const;
  uint64_t stack_reserve() const;
  uint32_t time_stamp() const;
  uint32_t symbol_table() const;
  // An absent directory reads as {0, 0}.
  data_directory directory(size_t index) const;
  size_t directory_count() const;
  // Where the data directories start, by the optional header's kind.
  size_t directories_offset() const;

  const std::vector<section>& sections() const { return sections_; }
  // Where the section data ends in the file: what a signature would be appended after.
  size_t end_of_sections() const;
  // The file offset of `size` bytes at `rva`, when they lie in one section's file data.
  std::optional<size_t> file_offset(uint32_t rva, size_t size) const;

 private:
  const unsigned char* data_;
  size_t size_;
  size_t file_header_ = 0;
  size_t optional_header_ = 0;
  size_t section_table_ = 0;
  uint16_t machine_ = 0;
  uint16_t file_characteristics_ = 0;
  uint16_t magic_ = 0;
  std::vector<section> sections_;
};

}  // namespace onefile::pe
