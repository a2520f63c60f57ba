/*
 * Helpers for the builder's tests: deterministic data, files and folder trees on disk, payload
 * streams and zstd frames, small PE images, and ways to run the command line in-process or a
 * program as a child process. A payload stream is built by append_record calls and ended by
 * append_end_marker. It is then compressed whole by compress_frame or in pieces by
 * compress_frames. compress_frames can fill the table_record list that frame_table encodes.
 * wrap_block puts a frame behind the payload header and appends the block's length. importing_pe
 * builds on minimal_pe.
 */
#include "builder/testing/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "payload/content_hash.h"
#include "payload/format.h"
#include "builder/cli/cli.h"

extern char** environ;

namespace onefile::testing {

// Each step of a linear congruential generator gives one byte. When bit 24 of the state is set,
// the byte is 'a' plus bits 16 and up modulo 4. Otherwise it is bits 16 to 23. The same size and
// seed always give the same bytes.
bytes pattern(size_t size, unsigned seed) {
  bytes out(size);
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Half the bytes from a small alphabet, so the data compresses somewhat.
    out[i] = static_cast<unsigned char>((x >> 24) & 1 ? 'a' + (x >> 16) % 4 : x >> 16);
  }
  return out;
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

void make_file(const std::string& path, const bytes& content) {
  // Creates each parent folder in turn. The search starts at 1 so a leading '/' does not yield an
  // empty path. mkdir's failure on a folder that already exists is ignored.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0777);
  }
  write_file(path, content.data(), content.size());
}

namespace {

// Recurses with paths relative to root joined by '/'. lstat keeps a symbolic link to a folder from
// being descended into, and anything that is not a folder is read with read_file. A folder that
// cannot be opened adds nothing.
void collect_tree(const std::string& root, const std::string& relative,
                  std::vector<std::pair<std::string, bytes>>& out) {
  std::string path = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = relative.empty() ? name : relative + "/" + name;
    struct stat info;
    lstat((root + "/" + child).c_str(), &info);
    if (S_ISDIR(info.st_mode)) {
      collect_tree(root, child, out);
    } else {
      out.emplace_back(child, read_file(root + "/" + child));
    }
  }
  closedir(dir);
}

}  // namespace

std::vector<std::pair<std::string, bytes>> tree(const std::string& folder) {
  std::vector<std::pair<std::string, bytes>> out;
  collect_tree(folder, "", out);
  // readdir's order is not fixed. Sorting by path makes two trees' listings directly comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// One UTF-16 code unit, little-endian.
void append_u16(bytes& out, char16_t unit) {
  out.push_back(static_cast<unsigned char>(unit & 0xFF));
  out.push_back(static_cast<unsigned char>(unit >> 8));
}

// A record is the name in UTF-16LE, a 0 unit, the data's length as 8 little-endian bytes, then the
// data. Example: name "a" with 3 bytes gives 61 00 00 00, then 03 and seven zeros, then the 3
// bytes.
void append_record(bytes& stream, const std::u16string& name, const bytes& data) {
  for (char16_t unit : name) append_u16(stream, unit);
  append_u16(stream, 0);
  size_t at = stream.size();
  stream.resize(at + 8);
  set_u64(stream, at, data.size());
  stream.insert(stream.end(), data.begin(), data.end());
}

// A lone 0 unit reads as an empty name and ends the stream.
void append_end_marker(bytes& stream) { append_u16(stream, 0); }

bytes compress_frame(const bytes& stream, frame_options options) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Level 3. The checksum and content size are included only when options ask, and window_log 0
  // keeps libzstd's default.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0);
  if (options.window_log != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, options.window_log);
  // The output is sized beyond ZSTD_compressBound's worst case, so the frame fits without growing
  // the buffer. It is cut to out.pos afterwards.
  bytes frame(ZSTD_compressBound(stream.size()) + 64);
  ZSTD_inBuffer in = {stream.data(), stream.size(), 0};
  ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
  if (options.content_size) {
    ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
  } else {
    // Fed with "continue" first, so libzstd does not learn the size.
    ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
    ZSTD_inBuffer none = {nullptr, 0, 0};
    // ZSTD_e_end returns how much is still to flush, and looping until 0 completes the frame.
    while (ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end) != 0) {
    }
  }
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  return frame;
}

bytes wrap_block(const bytes& frame) {
  // Sized first and copied into: GCC 12 takes an insert behind a 3-byte start for a write
  // past it (-Warray-bounds).
  bytes block(kPayloadHeaderSize + frame.size());
  std::memcpy(block.data(), kPayloadHeader, kPayloadHeaderSize);
  if (!frame.empty()) std::memcpy(block.data() + kPayloadHeaderSize, frame.data(), frame.size());
  while (block.size() % kPayloadAlignment != 0) block.push_back(0);
  // After zero padding to kPayloadAlignment, the padded block's size is written as its last 8
  // bytes, little-endian. That size excludes those 8 bytes.
  size_t at = block.size();
  block.resize(at + 8);
  set_u64(block, at, at);
  return block;
}

// Splits the stream into pieces of `piece` bytes, the last one possibly shorter, and compresses
// each on its own. offset starts at kPayloadHeaderSize, so each record holds a frame's position
// once the frames are joined behind the payload header. Example: 10 bytes with piece 4 give pieces
// of 4, 4 and 2. An empty stream gives no frames.
std::vector<bytes> compress_frames(const bytes& stream, size_t piece, std::vector<table_record>* records,
                                   frame_options options) {
  std::vector<bytes> frames;
  uint64_t offset = kPayloadHeaderSize;
  for (size_t at = 0; at < stream.size(); at += piece) {
    size_t n = std::min(piece, stream.size() - at);
    frames.push_back(compress_frame(bytes(stream.begin() + at, stream.begin() + at + n), options));
    if (records) records->push_back({offset, frames.back().size(), n});
    offset += frames.back().size();
  }
  return frames;
}

// When given, `count` replaces the record count written at 12, so a test can make the count
// disagree with the records. Each record holds offset, size and stream bytes as 8-byte values. A
// content_hash of everything after the skippable header up to the last record follows the records.
bytes frame_table(const std::vector<table_record>& records, const uint32_t* count) {
  bytes table(kSkippableHeaderSize + kFrameTableFixedSize + records.size() * kFrameTableRecordSize);
  auto put32 = [&table](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) table[at + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  put32(0, kFrameTableMagic);
  // The size field counts the bytes after the skippable header.
  put32(4, static_cast<uint32_t>(table.size() - kSkippableHeaderSize));
  std::memcpy(table.data() + 8, kFrameTableTag, sizeof kFrameTableTag);
  put32(12, count ? *count : static_cast<uint32_t>(records.size()));
  size_t at = 16;
  for (const table_record& r : records) {
    set_u64(table, at, r.offset);
    set_u64(table, at + 8, r.size);
    set_u64(table, at + 16, r.stream_bytes);
    at += kFrameTableRecordSize;
  }
  content_hash hash;
  hash.add(table.data() + kSkippableHeaderSize, at - kSkippableHeaderSize);
  set_u64(table, at, hash.value());
  return table;
}

bytes joined(const std::vector<bytes>& parts) {
  bytes out;
  for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

uint64_t get_u64(const bytes& data, size_t at) {
  uint64_t value = 0;
  // Little-endian: the highest byte is read first and shifted up as lower ones follow.
  for (int i = 7; i >= 0; --i) value = value << 8 | data[at + i];
  return value;
}

void set_u64(bytes& data, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) data[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

cli_result run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  cli_result result;
  // Both streams are captured into strings instead of going to the terminal.
  result.code = run_cli(args, out, err, std::nullopt);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// posix_spawnp searches PATH for argv[0]. The child's stdout and stderr both go to one file in a
// temporary folder, which is read back into `out` after the wait, so `err` stays empty. A child
// ended by a signal gets code -1. When the spawn fails, the result keeps its defaults.
cli_result run_process(const std::vector<std::string>& argv) {
  temp_dir work;
  std::string log = work.file("output");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This follows the open, so descriptor 2 becomes a copy of the just-opened file on 1. The order
  // of file actions matters.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  cli_result result;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    bytes output = read_file(log);
    result.out.assign(output.begin(), output.end());
  }
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

bytes minimal_pe(uint16_t machine, bool dll, const std::vector<std::string>& exports) {
  // Headers in the first 0x200 bytes, one section at file offset and RVA 0x1000 with the
  // export directory, the name pointers and the names.
  bytes pe(0x2000, 0);
  auto put16 = [&](size_t at, uint16_t v) { pe[at] = v & 0xFF, pe[at + 1] = v >> 8; };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
  pe[0] = 'M', pe[1] = 'Z';
  put32(0x3C, 0x80);
  pe[0x80] = 'P', pe[0x81] = 'E';
  put16(0x84, machine);
  put16(0x86, 1);              // NumberOfSections
  put16(0x94, 240);            // SizeOfOptionalHeader (PE32+, 16 directories; room to spare for PE32)
  put16(0x96, dll ? 0x2022 : 0x0022);
  size_t opt = 0x98;
  // x86 gets PE32's optional header, whose directories start at 96; any other PE32+'s.
  const bool pe32 = machine == 0x014C;
  const size_t directories = opt + (pe32 ? 96 : 112);
  put16(opt, pe32 ? 0x10B : 0x20B);
  put32(opt + 32, 0x1000);     // SectionAlignment
  put32(opt + 36, 0x200);      // FileAlignment
  put32(opt + 56, 0x2000);     // SizeOfImage
  put32(opt + 60, 0x200);      // SizeOfHeaders
  // NumberOfRvaAndSizes is the 4 bytes right before the directories in both layouts.
  put32(directories - 4, 16);  // NumberOfRvaAndSizes
  // The section table follows the 240-byte optional header, at 0x188.
  size_t section = opt + 240;
  std::memcpy(&pe[section], ".edata", 6);
  put32(section + 8, 0x1000);
  put32(section + 12, 0x1000);
  put32(section + 16, 0x1000);
  put32(section + 20, 0x1000);
  // Initialized data, readable.
  put32(section + 36, 0x40000040);
  if (!exports.empty()) {
    put32(directories, 0x1000);  // export directory
    put32(directories + 4, 40);
    // The export directory's NumberOfNames is at 24 and AddressOfNames at 32, pointing to the name
    // RVAs at 0x1040. The names themselves start at 0x1100.
    put32(0x1000 + 24, static_cast<uint32_t>(exports.size()));
    put32(0x1000 + 32, 0x1040);
    size_t name_at = 0x1100;
    for (size_t i = 0; i < exports.size(); ++i) {
      put32(0x1040 + 4 * i, static_cast<uint32_t>(name_at));
      std::memcpy(&pe[name_at], exports[i].c_str(), exports[i].size() + 1);
      name_at += exports[i].size() + 1;
    }
  }
  return pe;
}

bytes importing_pe(bool dll, const std::vector<std::string>& imports, const std::vector<std::string>& delayed,
                   uint16_t machine) {
  bytes pe = minimal_pe(machine, dll, {});
  // Offset 68 in the optional header is Subsystem, and 3 means a console program.
  if (!dll) pe[0x98 + 68] = 3;  // a console program
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) pe[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  const size_t directories = 0x98 + (machine == 0x014C ? 96 : 112);  // in the optional header, 8 bytes each
  size_t name_at = 0x1600;                // the section's file offset is its RVA
  auto table = [&](size_t directory, uint32_t rva, size_t entry_size, size_t name_field,
                   const std::vector<std::string>& names) {
    if (names.empty()) return;
    put32(directories + 8 * directory, rva);
    // The size counts one more entry than there are names: the all-zero entry that ends the table,
    // already zero in the buffer.
    put32(directories + 8 * directory + 4, static_cast<uint32_t>((names.size() + 1) * entry_size));
    for (size_t i = 0; i < names.size(); ++i) {
      put32(rva + i * entry_size + name_field, static_cast<uint32_t>(name_at));
      std::memcpy(&pe[name_at], names[i].c_str(), names[i].size() + 1);
      name_at += names[i].size() + 1;
    }
  };
  // Import descriptors start at 0x1200 and delay-load descriptors at 0x1400. Both tables' names
  // are written from 0x1600 on.
  table(1, 0x1200, 20, 12, imports);   // IMAGE_IMPORT_DESCRIPTOR: the name's RVA at 12
  table(13, 0x1400, 32, 4, delayed);   // the delay-load descriptor: the name's RVA at 4
  return pe;
}

// Looks for an executable named `program` in each non-empty PATH entry. An unset PATH finds
// nothing.
bool have_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    // When no colon is left, the npos length takes the rest of the string.
    std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// Three records, one of them empty and one with a non-ASCII name under a backslash-separated
// folder, then the end marker.
bytes sample_stream() {
  bytes stream;
  append_record(stream, u"main.dll", pattern(40000));
  append_record(stream, u"data\\empty", {});
  append_record(stream, u"data\\\u00E9t\u00E9.txt", text_bytes("bonjour"));
  append_end_marker(stream);
  return stream;
}

}  // namespace onefile::testing
