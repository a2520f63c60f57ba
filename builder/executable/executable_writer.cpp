#include "builder/executable/executable_writer.h"

#include <cstring>
#include <optional>

#include "builder/base/error.h"
#include "builder/executable/descriptor.h"
#include "builder/pe/pe_checksum.h"
#include "builder/pe/pe_format.h"
#include "builder/pe/pe_image.h"

namespace onefile {
namespace {

constexpr size_t kAddedSections = 2;
constexpr uint32_t kReadOnlyData = pe::kSectionInitializedData | pe::kSectionMemoryRead;
constexpr uint64_t kLargestImage = 0x80000000;  // what the loader accepts for a 64-bit image

struct stub_facts {
  size_t descriptor;
  uint32_t next_rva;  // where the first added section goes in memory
};

stub_facts examine_stub(const unsigned char* data, size_t size, const std::string& shown) {
  auto refuse = [&](const std::string& reason) -> usage_error {
    return usage_error("the launcher stub " + shown + " " + reason);
  };
  std::optional<pe::image> stub;
  try {
    stub.emplace(data, size);
  } catch (const error& e) {
    throw refuse(std::string("is ") + e.what());
  }
  if (stub->machine() != pe::kMachineAmd64 || !stub->is_pe32_plus()) throw refuse("is not an x86-64 program");
  if ((stub->file_characteristics() & (pe::kFileExecutable | pe::kFileDll)) != pe::kFileExecutable) {
    throw refuse("is not a program (a DLL, or not executable)");
  }
  if (stub->directory_count() <= pe::kSecurityDirectory) throw refuse("lacks the standard data directories");
  if (stub->directory(pe::kResourceDirectory).size != 0) throw refuse("has resources of its own");
  if (stub->directory(pe::kSecurityDirectory).size != 0) throw refuse("is signed (sign the built executable instead)");
  if (stub->symbol_table() != 0) throw refuse("is not stripped (it has a COFF symbol table)");
  for (const pe::section& s : stub->sections()) {
    if (s.name == pe::kResourceSectionName || s.name == pe::kPayloadSectionName) {
      throw refuse("already has a " + s.name + " section (an executable built from a stub, not a stub)");
    }
  }
  if (stub->end_of_sections() != size) throw refuse("has data after its last section");
  uint32_t file_alignment = stub->file_alignment();
  uint32_t section_alignment = stub->section_alignment();
  auto power_of_two = [](uint32_t n) { return n != 0 && (n & (n - 1)) == 0; };
  if (!power_of_two(file_alignment) || !power_of_two(section_alignment) ||
      stub->size_of_headers() % file_alignment != 0) {
    throw refuse("has no usable alignment");
  }
  // Pages in memory hold whole pieces of the file only when a section's memory alignment
  // is at least its file alignment; the sections added after the stub's own would
  // otherwise overlap them.
  if (section_alignment < file_alignment) throw refuse("has a SectionAlignment below its FileAlignment");
  size_t headers_end = stub->section_table_offset() + (stub->sections().size() + kAddedSections) * pe::kSectionHeaderSize;
  size_t first_data = stub->size_of_headers();
  // The added sections go after the stub's last one; that is where the others end only
  // when they are aligned, in order and apart, and all within what an image may hold.
  uint64_t next_rva = pe::align_up(stub->size_of_headers(), section_alignment);
  for (const pe::section& s : stub->sections()) {
    if (s.raw_size != 0) first_data = std::min<size_t>(first_data, s.raw_offset);
    if (s.virtual_address % section_alignment != 0) throw refuse("has a section not aligned in memory");
    if (s.virtual_address < next_rva) throw refuse("has sections out of order or overlapping in memory");
    next_rva = pe::align_up(uint64_t{s.virtual_address} + std::max(s.virtual_size, s.raw_size), section_alignment);
    if (next_rva > kLargestImage) throw refuse("has sections beyond what an image holds (2 GiB)");
  }
  if (headers_end > first_data) throw refuse("has no room in its headers for two more sections");
  std::optional<size_t> descriptor = pe::find_descriptor(*stub);
  if (!descriptor) throw refuse("has no launcher descriptor (or more than one) in its read-only data");
  return {*descriptor, static_cast<uint32_t>(next_rva)};
}

void set_section_header(unsigned char* h, const char* name, uint32_t virtual_size, uint32_t rva,
                        uint32_t raw_size, uint32_t raw_offset) {
  std::memset(h, 0, pe::kSectionHeaderSize);
  std::memcpy(h, name, std::min<size_t>(std::strlen(name), 8));
  pe::set32(h + pe::kSectionVirtualSize, virtual_size);
  pe::set32(h + pe::kSectionVirtualAddress, rva);
  pe::set32(h + pe::kSectionSizeOfRawData, raw_size);
  pe::set32(h + pe::kSectionPointerToRawData, raw_offset);
  pe::set32(h + pe::kSectionCharacteristics, kReadOnlyData);
}

// Writes the file's pieces in order and sums them on the way, a chunk at a time, so that
// each byte is read once and is still in the cache when it is summed; `pad_to` fills with
// zeros up to a file offset.
class file_pieces {
 public:
  explicit file_pieces(output_file& out) : out_(out) {}
  void add(const unsigned char* data, size_t size) {
    constexpr size_t kChunk = 1 << 20;
    for (size_t at = 0; at < size; at += kChunk) {
      size_t n = std::min(kChunk, size - at);
      sum_.add(data + at, n);
      out_.write(data + at, n);
    }
    length_ += size;
  }
  void pad_to(uint64_t offset) {
    static const unsigned char zeros[4096] = {};
    while (length_ < offset) add(zeros, static_cast<size_t>(std::min<uint64_t>(sizeof zeros, offset - length_)));
  }
  uint32_t checksum() const { return sum_.value(); }

 private:
  output_file& out_;
  pe::checksum sum_;
  uint64_t length_ = 0;
};

}  // namespace

void check_stub(const unsigned char* stub, size_t size, const std::string& shown) { examine_stub(stub, size, shown); }

void write_executable(const unsigned char* stub, size_t stub_size, const application_image& app, output_file& out) {
  stub_facts facts = examine_stub(stub, stub_size, "");
  pe::image image(stub, stub_size);
  const uint32_t file_alignment = image.file_alignment();
  const uint32_t section_alignment = image.section_alignment();

  // .rsrc, then .payload: the block, then the texts, each 8-aligned.
  uint32_t resource_rva = facts.next_rva;
  bytes resources = pe::resource_section(app.resources, resource_rva);
  uint64_t payload_rva = pe::align_up(uint64_t{resource_rva} + resources.size(), section_alignment);
  bytes texts;
  std::array<uint32_t, static_cast<size_t>(build_text::count)> text_rvas{};
  uint64_t texts_start = pe::align_up(app.block_size, 8);
  for (size_t i = 0; i < app.texts.size(); ++i) {
    texts.resize(pe::align_up(texts.size(), 8), 0);
    uint64_t rva = payload_rva + texts_start + texts.size();
    if (rva > kLargestImage) break;  // refused below
    text_rvas[i] = static_cast<uint32_t>(rva);
    for (char16_t unit : app.texts[i]) pe::put16(texts, unit);
    pe::put16(texts, 0);
  }
  uint64_t payload_size = texts_start + texts.size();
  uint64_t image_size = pe::align_up(payload_rva + payload_size, section_alignment);
  if (image_size > kLargestImage) {
    throw error("the payload block (" + std::to_string(app.block_size) +
                " bytes) does not fit in an executable: an image holds at most 2 GiB");
  }

  uint64_t resource_offset = pe::align_up(stub_size, file_alignment);
  uint64_t resource_raw = pe::align_up(resources.size(), file_alignment);
  uint64_t payload_offset = resource_offset + resource_raw;
  uint64_t payload_raw = pe::align_up(payload_size, file_alignment);

  // The headers and the stub's sections, changed in a copy.
  bytes head(stub, stub + stub_size);
  unsigned char* file_header = head.data() + image.file_header_offset();
  unsigned char* optional = head.data() + image.optional_header_offset();
  size_t sections = image.sections().size();
  pe::set16(file_header + pe::kNumberOfSections, static_cast<uint16_t>(sections + kAddedSections));
  pe::set32(file_header + pe::kTimeDateStamp, 0);
  unsigned char* table = head.data() + image.section_table_offset() + sections * pe::kSectionHeaderSize;
  set_section_header(table, pe::kResourceSectionName, static_cast<uint32_t>(resources.size()), resource_rva,
                     static_cast<uint32_t>(resource_raw), static_cast<uint32_t>(resource_offset));
  set_section_header(table + pe::kSectionHeaderSize, pe::kPayloadSectionName, static_cast<uint32_t>(payload_size),
                     static_cast<uint32_t>(payload_rva), static_cast<uint32_t>(payload_raw),
                     static_cast<uint32_t>(payload_offset));
  pe::set32(optional + pe::kSizeOfImage, static_cast<uint32_t>(image_size));
  pe::set32(optional + pe::kSizeOfInitializedData,
            static_cast<uint32_t>(pe::get32(optional + pe::kSizeOfInitializedData) + resource_raw + payload_raw));
  unsigned char* resource_directory = optional + pe::kDataDirectories + 8 * pe::kResourceDirectory;
  pe::set32(resource_directory, resource_rva);
  pe::set32(resource_directory + 4, static_cast<uint32_t>(resources.size()));
  pe::set16(optional + pe::kSubsystem,
            app.subsystem == launcher_subsystem::windowed ? pe::kSubsystemWindows : pe::kSubsystemConsole);
  pe::set32(optional + pe::kCheckSum, 0);

  unsigned char* descriptor = head.data() + facts.descriptor;
  pe::set32(descriptor + kDescriptorBlockRva, static_cast<uint32_t>(payload_rva));
  pe::set64(descriptor + kDescriptorBlockSize, app.block_size);
  for (size_t i = 0; i < text_rvas.size(); ++i) pe::set32(descriptor + kDescriptorTextRva + 4 * i, text_rvas[i]);

  // One pass: the headers go out with a CheckSum of 0, which counts as 0 in the sum too,
  // and the sum of the whole file is put in its place at the end.
  file_pieces pieces(out);
  pieces.add(head.data(), head.size());
  pieces.pad_to(resource_offset);
  pieces.add(resources.data(), resources.size());
  pieces.pad_to(payload_offset);
  pieces.add(app.block, static_cast<size_t>(app.block_size));
  pieces.pad_to(payload_offset + texts_start);
  pieces.add(texts.data(), texts.size());
  pieces.pad_to(payload_offset + payload_raw);
  unsigned char checksum[4];
  pe::set32(checksum, pieces.checksum());
  out.write_at(image.optional_header_offset() + pe::kCheckSum, checksum, sizeof checksum);
}

}  // namespace onefile
