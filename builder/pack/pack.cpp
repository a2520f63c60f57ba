#include "builder/pack/pack.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_jobSize and ZSTD_getCParams' parameter fields
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "payload/content_hash.h"
#include "payload/entry_name.h"
#include "payload/format.h"
#include "builder/base/error.h"
#include "builder/base/interrupt.h"
#include "builder/pack/names.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

constexpr size_t kReadChunk = 1 << 20;
constexpr size_t kFinishChunk = 4096;

std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

void check_readable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_system_error("cannot read " + printable(path), errno);
  close(fd);
}

std::u16string checked_component(const std::string& path, const std::string& component) {
  std::optional<std::u16string> name = utf8_to_utf16(component);
  if (!name) throw error(printable(path) + ": file name is not valid UTF-8");
  std::string problem = component_problem(*name);
  if (!problem.empty()) throw error(printable(path) + ": " + problem);
  return *name;
}

// Walks the application folder. Links are followed; `ancestors` holds the folders on the
// way down (by device and inode), so a link back up into one of them is caught instead of
// being walked forever.
class folder_walk {
 public:
  folder_walk(const std::string* main_module, const output_target* output, const std::string& root,
              exclude_list* excludes)
      : output_(output), root_(root), excludes_(excludes) {
    struct stat info;
    if (main_module != nullptr && stat(main_module->c_str(), &info) == 0) {
      main_info_ = info;
      main_real_ = real_path(*main_module);
    }
  }

  // Returns the count of files found below `path`, those left out by --exclude included (a
  // folder emptied by a pattern is no empty folder to tell of).
  size_t walk(const std::string& path, const std::u16string& prefix, const struct stat& info) {
    check_interrupted();
    for (const auto& [dev, ino] : ancestors_) {
      if (dev == info.st_dev && ino == info.st_ino) {
        throw error(printable(path) + ": symbolic link loop (leads back into a folder that contains it)");
      }
    }
    if (output_ != nullptr && output_->folder == file_id{info.st_dev, info.st_ino}) {
      throw usage_error("output " + printable(output_->path) + " lies inside --dir " + printable(root_) +
                        " (as " + printable(path) + "): it would be packed into itself");
    }
    ancestors_.emplace_back(info.st_dev, info.st_ino);
    size_t before = found_.size() + excluded_;
    for (const std::string& child : list(path)) {
      check_interrupted();
      std::string child_path = path + "/" + child;
      std::optional<std::u16string> child16 = utf8_to_utf16(child);
      if (!child16) throw error(printable(child_path) + ": file name is not valid UTF-8");
      struct stat child_info;
      bool found = stat(child_path.c_str(), &child_info) == 0;
      // Left out before anything else is asked of it: a name Windows could not hold, a
      // broken link or a special file may be just what the pattern is for.
      if (excludes_ != nullptr && excludes_->match(prefix + *child16, found && S_ISDIR(child_info.st_mode))) {
        ++excluded_;
        continue;
      }
      std::u16string name = prefix + checked_component(child_path, child);
      if (!found) {
        struct stat link_info;
        if (errno == ENOENT && lstat(child_path.c_str(), &link_info) == 0) {
          throw error(printable(child_path) + ": broken symbolic link");
        }
        throw_system_error("cannot read " + printable(child_path), errno);
      }
      if (S_ISDIR(child_info.st_mode)) {
        size_t listed = empty_folders_.size();
        if (walk(child_path, name + kSeparator, child_info) == 0) {
          // Only the topmost folder of an empty subtree is worth a word.
          empty_folders_.resize(listed);
          empty_folders_.push_back(child_path);
        }
      } else if (S_ISREG(child_info.st_mode)) {
        if (output_ != nullptr && output_->file == file_id{child_info.st_dev, child_info.st_ino}) {
          throw usage_error("output " + printable(output_->path) + " is the input " + printable(child_path) +
                            " under --dir " + printable(root_));
        }
        if (is_main_module(child_path, child_info)) continue;
        std::string problem = entry_name_problem(name);
        if (!problem.empty()) throw error(printable(child_path) + ": " + problem);
        check_readable(child_path);
        found_.push_back({child_path, name, static_cast<uint64_t>(child_info.st_size)});
      } else {
        throw error(printable(child_path) + ": not a regular file or folder");
      }
    }
    ancestors_.pop_back();
    return found_.size() + excluded_ - before;
  }

  std::vector<pack_input>& found() { return found_; }
  const std::vector<std::string>& empty_folders() const { return empty_folders_; }

 private:
  static std::vector<std::string> list(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) throw_system_error("cannot read folder " + printable(path), errno);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
      errno = 0;
    }
    int saved = errno;
    closedir(dir);
    if (saved != 0) throw_system_error("cannot read folder " + printable(path), saved);
    return names;
  }

  // The main module goes first under its own name; found again in the folder (itself or
  // through a link to it) it is not packed a second time. Hard links elsewhere are other
  // names the application may use, so they stay.
  bool is_main_module(const std::string& path, const struct stat& info) const {
    return main_info_ && info.st_dev == main_info_->st_dev && info.st_ino == main_info_->st_ino &&
           real_path(path) == main_real_;
  }

  std::optional<struct stat> main_info_;
  std::string main_real_;
  const output_target* output_;
  std::string root_;
  exclude_list* excludes_;
  size_t excluded_ = 0;
  std::vector<std::string> empty_folders_;
  std::vector<std::pair<dev_t, ino_t>> ancestors_;
  std::vector<pack_input> found_;
};

void put_u64(bytes& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void check_zstd(size_t result, const char* what) {
  if (ZSTD_isError(result)) throw error(std::string(what) + ": " + ZSTD_getErrorName(result));
}

// Each worker holds a compression context and its jobs' input and history in memory
// (packing FFmpeg's 64 MB at the default level took 110 MB with two): more than this many
// would cost more memory than the time they save is worth.
constexpr long kMostWorkers = 8;

// The workers for `jobs` jobs: one per core, no more than there are jobs, at least one.
int worker_count(int requested, uint64_t jobs) {
  if (requested > 0) return requested;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp(std::min(cores, static_cast<long>(std::min<uint64_t>(jobs, kMostWorkers))),
                                     1L, kMostWorkers));
}

}  // namespace

void check_pack_options(const pack_options& options) {
  if (options.level < 1 || options.level > ZSTD_maxCLevel()) {
    throw usage_error("compression level must be 1.." + std::to_string(ZSTD_maxCLevel()) + ", not " +
                      std::to_string(options.level));
  }
  if (options.window_log && (*options.window_log < kMinWindowLog || *options.window_log > kMaxWindowLog)) {
    throw usage_error("window log must be " + std::to_string(kMinWindowLog) + ".." +
                      std::to_string(kMaxWindowLog) + ", not " + std::to_string(*options.window_log));
  }
}

std::vector<pack_input> collect_inputs(const std::string& main_module, const std::optional<std::string>& folder,
                                       const output_target* output, std::vector<std::string>* notes,
                                       exclude_list* excludes) {
  struct stat main_info;
  if (stat(main_module.c_str(), &main_info) != 0) {
    throw_system_error("main module " + printable(main_module), errno);
  }
  if (!S_ISREG(main_info.st_mode))
    throw error("main module " + printable(main_module) + ": not a regular file");
  std::u16string main_name = checked_component(main_module, base_name(main_module));
  std::string problem = entry_name_problem(main_name);
  if (!problem.empty()) throw error(printable(main_module) + ": " + problem);
  if (!can_be_main_module(main_name.data(), main_name.size())) {
    throw error(printable(main_module) + ": the main module's name must end in \".dll\" (the launcher loads it as a library)");
  }
  check_readable(main_module);

  std::vector<pack_input> inputs = {{main_module, main_name, static_cast<uint64_t>(main_info.st_size)}};
  if (folder) {
    std::vector<pack_input> found = collect_folder(*folder, &main_module, output, notes, excludes);
    inputs.insert(inputs.end(), found.begin(), found.end());
  }
  check_collisions(inputs);
  return inputs;
}

std::vector<pack_input> collect_folder(const std::string& folder, const std::string* main_module,
                                       const output_target* output, std::vector<std::string>* notes,
                                       exclude_list* excludes) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) throw_system_error("folder " + printable(folder), errno);
  if (!S_ISDIR(info.st_mode)) throw error(printable(folder) + ": not a folder");
  std::string root = folder;
  while (root.size() > 1 && root.back() == '/') root.pop_back();  // "app/" names files "app/x"
  folder_walk walk(main_module, output, folder, excludes);
  walk.walk(root, u"", info);
  if (notes != nullptr) {
    std::vector<std::string> empty = walk.empty_folders();
    std::sort(empty.begin(), empty.end());
    for (const std::string& path : empty) {
      notes->push_back("empty folder " + printable(path) +
                       " is not packed (a payload holds files only; the application may create it)");
    }
  }
  std::vector<pack_input>& found = walk.found();
  std::sort(found.begin(), found.end(), [](const pack_input& a, const pack_input& b) { return a.name < b.name; });
  return found;
}

void check_collisions(const std::vector<pack_input>& inputs) {
  name_collisions collisions;
  std::map<std::u16string, const pack_input*> by_name;
  for (const pack_input& input : inputs) {
    if (std::optional<std::u16string> earlier = collisions.add(input.name)) {
      throw error(printable(input.path) + " and " + printable(by_name.at(*earlier)->path) +
                  " would be the same path on Windows, where names ignore case");
    }
    by_name.emplace(input.name, &input);
  }
}

uint64_t stream_size(const std::vector<pack_input>& inputs) {
  uint64_t total = 2;  // the end marker
  for (const pack_input& input : inputs) total += 2 * (input.name.size() + 1) + 8 + input.size;
  return total;
}

int default_window_log(uint64_t stream_size) {
  int log = kMinWindowLog;
  while (log < kMaxWindowLog && (uint64_t{1} << log) < stream_size) ++log;
  return log;
}

bytes record_header(const std::u16string& name, uint64_t size) {
  bytes out;
  for (char16_t unit : name) {
    out.push_back(static_cast<unsigned char>(unit & 0xFF));
    out.push_back(static_cast<unsigned char>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  put_u64(out, size);
  return out;
}

struct block_writer::context {
  ZSTD_CCtx* cctx = nullptr;
  bytes out;
  ~context() { ZSTD_freeCCtx(cctx); }
};

block_writer::block_writer(const pack_options& options, uint64_t stream_size, byte_sink sink)
    : context_(new context), sink_(std::move(sink)), expected_(stream_size), progress_(options.progress) {
  std::unique_ptr<context> owner(context_);
  check_pack_options(options);
  // libzstd is a shared library here: another version than the one this program was built
  // with would compress differently, and the same inputs would no longer give the same bytes.
  if (ZSTD_versionNumber() != ZSTD_VERSION_NUMBER) {
    throw error(std::string("libzstd ") + ZSTD_versionString() + " is loaded, but onefile-pack packs with " +
                ZSTD_VERSION_STRING + " only: its blocks would differ from every other build's");
  }
  ZSTD_CCtx* cctx = context_->cctx = ZSTD_createCCtx();
  if (cctx == nullptr) throw error("out of memory");
  context_->out.resize(ZSTD_CStreamOutSize());
  // Every frame is compressed with the parameters of a full one: the last, shorter frame
  // keeps them too.
  bool split = options.frame_size != 0 && stream_size > options.frame_size;
  frame_size_ = split ? options.frame_size : std::max<uint64_t>(stream_size, 1);
  uint64_t frame_stream = std::min(stream_size, frame_size_);

  // The level's parameters for a frame of this size, with the window we want. The
  // tables are then held to what that window can use, as libzstd would do itself if it
  // were told the size; it is not told, so that the frame header carries no content size
  // and the window stays exactly as chosen.
  unsigned window_log = static_cast<unsigned>(options.window_log.value_or(default_window_log(frame_stream)));
  ZSTD_compressionParameters p = ZSTD_getCParams(options.level, frame_stream, 0);
  p.windowLog = window_log;
  p.hashLog = std::min(p.hashLog, window_log + 1);
  unsigned cycle_log = p.chainLog - (p.strategy >= ZSTD_btlazy2 ? 1 : 0);
  if (cycle_log > window_log) p.chainLog -= cycle_log - window_log;

  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, options.level), "compression level");
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, static_cast<int>(p.windowLog)), "window log");
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, static_cast<int>(p.hashLog)), "hash log");
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, static_cast<int>(p.chainLog)), "chain log");
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_searchLog, static_cast<int>(p.searchLog)), "search log");
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_minMatch, static_cast<int>(p.minMatch)), "min match");
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_targetLength, static_cast<int>(p.targetLength)),
             "target length");
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_strategy, static_cast<int>(p.strategy)), "strategy");
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, options.checksum ? 1 : 0), "checksum");
  check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0), "content size flag");
  // Jobs: the faster levels' fixed size, so that a large payload keeps several cores busy.
  // A job after the first loads the history before it (a quarter of the window, at these
  // levels) and costs little for it: FFmpeg's 64 MB in two jobs made a block 300 bytes
  // larger than in one. From btlazy2 on, loading costs about what compressing the same
  // bytes does, so the job stays libzstd's default, four windows: one job, one busy
  // worker, for any stream that fits the window. Splitting was measured there and does not
  // pay: two jobs with a half-window history took 13.4 s of CPU instead of 7.2 s for a 40 MB
  // stream at level 19 (same size) and ended no sooner on two cores; a history short enough
  // to be cheap (an eighth of the window) made the block 6 % larger, as a payload's long
  // matches across files are lost.
  // Independent frames end all their jobs at every frame's end, so a frame is cut into
  // four jobs to keep the cores busy within it.
  bool fixed_jobs = options.job_size != 0 || p.strategy <= ZSTD_lazy2;
  uint64_t job_size = options.job_size != 0 ? static_cast<uint64_t>(options.job_size)
                      : split               ? std::max<uint64_t>(frame_size_ / 4, 1 << 20)
                                            : kFastJobSize;
  // Always the multi-threaded format (never nbWorkers = 0, whose output differs): its
  // bytes are the same for any worker count, so the block does not depend on the machine.
  uint64_t jobs = fixed_jobs ? frame_stream / job_size + 1 : UINT64_MAX;
  size_t workers = ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, worker_count(options.workers, jobs));
  if (ZSTD_isError(workers)) throw error("libzstd was built without multi-threading");
  if (fixed_jobs) check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, static_cast<int>(job_size)), "job size");

  emit(kPayloadHeader, kPayloadHeaderSize);
  frames_.push_back({length_, 0, 0});
  owner.release();
}

block_writer::~block_writer() {
  // Freeing the context joins libzstd's workers, which first finish the job they are on
  // (seconds at high levels). After an interrupt the process is about to end, and that
  // ends them; waiting for them would only delay the exit the user asked for.
  if (interrupt_requested()) return;
  delete context_;
}

void block_writer::emit(const unsigned char* data, size_t size) {
  if (size == 0) return;
  sink_(data, size);
  length_ += size;
}

void block_writer::compress(const void* data, size_t size, bool end) {
  ZSTD_inBuffer in = {data, size, 0};
  // Finishing the frame returns only when the output buffer is full or the frame is done;
  // a small buffer brings the loop back to ask for an interrupt after each piece the
  // workers produce. The bytes are the same whatever the buffer's size.
  size_t room = end ? std::min<size_t>(context_->out.size(), kFinishChunk) : context_->out.size();
  for (;;) {
    check_interrupted();
    ZSTD_outBuffer out = {context_->out.data(), room, 0};
    // The first call is always ZSTD_e_continue, even when the input is all there is: a first
    // call with ZSTD_e_end would let libzstd take its size as known and pick other
    // parameters. Only the held-back last byte goes in with ZSTD_e_end (write()).
    size_t left = ZSTD_compressStream2(context_->cctx, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    check_zstd(left, "compression failed");
    emit(context_->out.data(), out.pos);
    // Workers take input long before they have compressed it, and finishing the frame
    // is where the waiting is; what they have consumed is the real progress.
    if (progress_) progress_(frame_begin_ + ZSTD_getFrameProgression(context_->cctx).consumed, expected_);
    if (end ? left == 0 : in.pos == in.size) return;
  }
}

// libzstd cuts the stream into jobs of a fixed size, and a job ends the frame only if it is
// made during a ZSTD_e_end call. A frame that fills its last job exactly had that job made
// during the writes (ZSTD_e_continue), and ending the frame added an empty last block after
// it; unless libzstd's table of jobs in flight was full just then (its output not yet
// taken, which depends on how far the workers are ahead of this thread): the job was then
// made by the end call, ended the frame itself, and the block came out three bytes
// shorter. So each frame's last byte is held back and goes in alone with ZSTD_e_end:
// whatever the timing, the last job is made at the end and ends the frame. For every other
// length the bytes are what they were: its last, partly filled job was only ever made at
// the end.
void block_writer::write_frame_part(const unsigned char* data, size_t size) {
  uint64_t frame_end = std::min(frame_begin_ + frame_size_, expected_);
  bool last = size > 0 && written_ + size == frame_end;
  compress(data, last ? size - 1 : size, false);
  written_ += size;
  if (!last) return;
  compress(data + size - 1, 1, true);
  frame_record& frame = frames_.back();
  frame.size = length_ - frame.offset;
  frame.stream_bytes = written_ - frame_begin_;
  frame_begin_ = written_;
  if (written_ < expected_) frames_.push_back({length_, 0, 0});
}

void block_writer::write(const void* data, size_t size) {
  if (written_ + size > expected_) throw error("payload stream is longer than announced");
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  do {
    // Up to the current frame's end at most.
    size_t part = static_cast<size_t>(std::min<uint64_t>(size, frame_begin_ + frame_size_ - written_));
    write_frame_part(bytes, part);
    bytes += part;
    size -= part;
  } while (size > 0);
}

uint64_t block_writer::finish() {
  if (written_ != expected_) throw error("payload stream is shorter than announced");
  if (expected_ == 0) compress(nullptr, 0, true);
  if (frames_.size() > 1) {
    // The frame table, in a skippable frame of its own (payload/format.h).
    bytes table;
    auto put_u32 = [&table](uint32_t value) {
      for (int i = 0; i < 4; ++i) table.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    put_u32(kFrameTableMagic);
    put_u32(static_cast<uint32_t>(kFrameTableFixedSize + frames_.size() * kFrameTableRecordSize));
    table.insert(table.end(), kFrameTableTag, kFrameTableTag + sizeof kFrameTableTag);
    put_u32(static_cast<uint32_t>(frames_.size()));
    for (const frame_record& frame : frames_) {
      put_u64(table, frame.offset);
      put_u64(table, frame.size);
      put_u64(table, frame.stream_bytes);
    }
    content_hash hash;
    hash.add(table.data() + kSkippableHeaderSize, table.size() - kSkippableHeaderSize);
    put_u64(table, hash.value());
    emit(table.data(), table.size());
  }
  static const unsigned char zeros[kPayloadAlignment] = {};
  emit(zeros, (kPayloadAlignment - length_ % kPayloadAlignment) % kPayloadAlignment);
  bytes trailer;
  put_u64(trailer, length_);
  emit(trailer.data(), trailer.size());
  return length_;
}

uint64_t pack_block(const std::vector<pack_input>& inputs, const pack_options& options,
                    const byte_sink& sink) {
  block_writer writer(options, stream_size(inputs), sink);
  bytes chunk(kReadChunk);
  for (const pack_input& input : inputs) {
    bytes header = record_header(input.name, input.size);
    writer.write(header.data(), header.size());
    int fd = open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_system_error("cannot read " + printable(input.path), errno);
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* p) { close(*p); });
    uint64_t left = input.size;
    for (;;) {
      // One byte more than is left, to see the end of the file where it should be.
      size_t want = static_cast<size_t>(std::min<uint64_t>(left + 1, chunk.size()));
      check_interrupted();
      ssize_t n = read(fd, chunk.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_system_error("cannot read " + printable(input.path), errno);
      if (static_cast<uint64_t>(n) > left || (n == 0 && left > 0)) {
        throw error(printable(input.path) + ": file changed while it was being packed");
      }
      if (n == 0) break;
      writer.write(chunk.data(), static_cast<size_t>(n));
      left -= static_cast<uint64_t>(n);
    }
  }
  static const unsigned char end_marker[2] = {0, 0};
  writer.write(end_marker, sizeof end_marker);
  return writer.finish();
}

}  // namespace onefile
