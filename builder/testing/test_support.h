// Fixtures shared by the packer's tests: scratch folders, files with known contents,
// hand-made blocks (including broken ones) and running the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/base/files.h"

namespace onefile::testing {

// Deterministic bytes that do not compress to nothing.
bytes pattern(size_t size, unsigned seed = 7);
bytes text_bytes(const std::string& text);

// Writes `content` to `path`, creating the folders on the way.
void make_file(const std::string& path, const bytes& content);
// Every regular file under `folder`, by relative path with '/', and its contents.
std::vector<std::pair<std::string, bytes>> tree(const std::string& folder);

// Raw stream pieces, for blocks the packer would never write.
void append_record(bytes& stream, const std::u16string& name, const bytes& data);
void append_end_marker(bytes& stream);
// A small well-formed stream: a main module, an empty file and a non-ASCII name in a folder.
bytes sample_stream();
void append_u16(bytes& out, char16_t unit);

struct frame_options {
  bool checksum = true;
  bool content_size = false;
  int window_log = 0;  // 0: libzstd's choice
};
// One zstd frame of `stream`, made with libzstd directly.
bytes compress_frame(const bytes& stream, frame_options options = {});
// "QZY", `frame`, zero padding to a multiple of 8, the trailer.
bytes wrap_block(const bytes& frame);
// Several independent frames and their table, for blocks of hand-made frames, lying
// tables included: a record per frame as the table keeps it.
struct table_record {
  uint64_t offset = 0;  // in the block
  uint64_t size = 0;
  uint64_t stream_bytes = 0;
};
// `stream` cut every `piece` bytes, each piece a frame of its own; `records` gets the
// honest table of the block that wrap_block makes of the frames and their table.
std::vector<bytes> compress_frames(const bytes& stream, size_t piece, std::vector<table_record>* records,
                                   frame_options options = {});
// The table as a skippable frame, its checksum made to match; `count` in place of the
// number of records, when given.
bytes frame_table(const std::vector<table_record>& records, const uint32_t* count = nullptr);
bytes joined(const std::vector<bytes>& parts);
uint64_t get_u64(const bytes& data, size_t at);
void set_u64(bytes& data, size_t at, uint64_t value);

struct cli_result {
  int code = -1;
  std::string out;
  std::string err;
};
// onefile-pack's command line, in-process.
cli_result run(const std::vector<std::string>& args);
// A program, as a separate process; its standard output and error together.
cli_result run_process(const std::vector<std::string>& argv);

// A small PE file whose headers say `machine` (0x014C: PE32, any other: PE32+), a DLL or
// not, with an export directory naming `exports` (none when empty).
bytes minimal_pe(uint16_t machine, bool dll, const std::vector<std::string>& exports);
// minimal_pe's DLL (or console program), x86-64 unless `machine` says otherwise, that
// imports the DLLs `imports` and delay-loads `delayed`, by name.
bytes importing_pe(bool dll, const std::vector<std::string>& imports, const std::vector<std::string>& delayed = {},
                   uint16_t machine = 0x8664);

// Whether `program` can be found in PATH.
bool have_program(const std::string& program);

}  // namespace onefile::testing
