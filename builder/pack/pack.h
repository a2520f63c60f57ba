// Writing payload blocks: gathering the application's files, checking their names and
// compressing them into "QZY" | zstd frames [| frame table] | zero padding | trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "builder/base/files.h"
#include "builder/pack/exclude.h"

namespace onefile {

// Chosen by measurement on FFmpeg's 64 MB program (bench/): level 9 packs it about as fast
// as `zstd -T0 -9 --long=27` does, into a block 13 % larger than level 19's, which takes
// thirty times as long.
inline constexpr int kDefaultLevel = 9;
inline constexpr int kMinWindowLog = 10;
// The multi-threaded job of the faster levels (up to libzstd's lazy2 strategy, level 12): a
// fixed size, never one derived from the machine, so that the block stays the same on any
// machine while a large payload still keeps several cores busy.
inline constexpr int kFastJobSize = 32 << 20;

// Stream bytes per independent frame. Each frame's window then holds the whole frame, as the
// one frame's window holds the whole stream, so a frame loses only the matches reaching
// back into the frames before it. Measured at the default level: a 139 MB mix of FFmpeg,
// Node.js and libzstd's sources packs 0.8 % larger than in one frame; bench's synthetic
// reference application, whose files repeat stretches from pools shared across all of its
// 124 MB, 11 % larger (4.5 % with 64 MiB frames, which would halve the cores its first
// start uses). A launcher decodes as many frames at once as it has cores, each into memory
// of this size.
inline constexpr uint64_t kDefaultFrameSize = 32 << 20;

struct pack_options {
  int level = kDefaultLevel;      // 1..22
  std::optional<int> window_log;  // none: the smallest window that holds the whole stream
  bool checksum = true;
  // Compression workers; 0 means one per core (no more than the stream has jobs, nor
  // than kMostWorkers). Any count of one or more gives the same bytes (libzstd's
  // multi-threaded format does not depend on it; a test holds it to that).
  int workers = 0;
  // Bytes per multi-threaded job; 0 is kFastJobSize for levels up to 12 and libzstd's
  // default (four windows, so one job) above. Tests set it to get several jobs out of a
  // small input.
  int job_size = 0;
  // The stream is cut into independent frames of this many bytes (the last one shorter),
  // followed by their table; a stream no longer than one frame gets the single frame of
  // earlier blocks, byte for byte. 0: one frame for the whole stream, whatever its size.
  uint64_t frame_size = kDefaultFrameSize;
  // Called now and then with the stream bytes compressed so far and the total.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// Refuses what libzstd or the launcher could not take: level outside 1..22, window log
// outside 10..27.
void check_pack_options(const pack_options& options);

// One file to pack: where it is and the name it gets in the payload.
struct pack_input {
  std::string path;
  std::u16string name;
  uint64_t size = 0;
};

// The main module first, named by its file name, then every file under `folder` (when
// given) by its relative path with '\' separators, in ordinal order of the UTF-16 names;
// the main module itself is skipped there. Symbolic links are followed, to files and to
// folders; a link to a folder that contains it is refused, so the walk always ends.
// Throws on anything Windows could not hold (see names.h), on collisions, and on files
// that are missing, unreadable or neither regular files nor folders, naming the file;
// with `output`, also when the walk reaches the output's folder or file (through a link,
// say). Polls for an interrupt between files. Folders that hold no file (at any depth)
// are not packed: each such topmost folder gets a line in `notes`. What `excludes`
// matches is left out before anything else is asked of it (a folder is not walked).
std::vector<pack_input> collect_inputs(const std::string& main_module, const std::optional<std::string>& folder,
                                       const output_target* output = nullptr,
                                       std::vector<std::string>* notes = nullptr, exclude_list* excludes = nullptr);

// The files under `folder` alone, as collect_inputs finds them (`main_module`, when given,
// skipped), not yet checked against each other: for entries that go after others the
// builder writes itself (run mode's).
std::vector<pack_input> collect_folder(const std::string& folder, const std::string* main_module,
                                       const output_target* output, std::vector<std::string>* notes,
                                       exclude_list* excludes);

// Refuses two inputs whose names Windows would take for one path (they differ only in
// case, or a file stands where another entry needs a folder), naming both.
void check_collisions(const std::vector<pack_input>& inputs);

// The bytes the stream of `inputs` takes once decompressed: each record, the end marker.
uint64_t stream_size(const std::vector<pack_input>& inputs);

// The window log for a stream of `size` bytes: the smallest power of two holding it,
// within 10..27.
int default_window_log(uint64_t stream_size);

// Where a block goes, piece by piece.
using byte_sink = std::function<void(const unsigned char* data, size_t size)>;

// Compresses a payload stream into one block. The stream's total size must be known up
// front (it fixes the frame's window and the compression parameters), though it is never
// written into the frame. Same bytes and options in, same block out.
class block_writer {
 public:
  block_writer(const pack_options& options, uint64_t stream_size, byte_sink sink);
  ~block_writer();
  block_writer(const block_writer&) = delete;
  block_writer& operator=(const block_writer&) = delete;

  void write(const void* data, size_t size);
  // Writes the frame table (several frames), the padding and the trailer; returns the
  // block's length.
  uint64_t finish();

 private:
  void emit(const unsigned char* data, size_t size);
  void compress(const void* data, size_t size, bool end);
  void write_frame_part(const unsigned char* data, size_t size);

  struct frame_record {
    uint64_t offset;
    uint64_t size;
    uint64_t stream_bytes;
  };

  struct context;
  context* context_;
  byte_sink sink_;
  uint64_t expected_;
  uint64_t written_ = 0;  // stream bytes taken
  uint64_t length_ = 0;   // block bytes emitted
  uint64_t frame_size_;     // stream bytes per frame; the whole stream for one frame
  uint64_t frame_begin_ = 0;  // the current frame's first stream byte
  std::vector<frame_record> frames_;
  std::function<void(uint64_t, uint64_t)> progress_;
};

// Reads every input and writes their block to `sink`; returns the block's length.
// Throws when a file is not what collect_inputs saw (it changed while being packed).
uint64_t pack_block(const std::vector<pack_input>& inputs, const pack_options& options,
                    const byte_sink& sink);

// The record header of an entry: the UTF-16LE name, its terminator, the size (u64 LE).
bytes record_header(const std::u16string& name, uint64_t size);

}  // namespace onefile
