#include "builder/inspect/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "builder/base/error.h"
#include "builder/base/files.h"
#include "builder/base/interrupt.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

class fd_holder {
 public:
  explicit fd_holder(int fd = -1) : fd_(fd) {}
  ~fd_holder() { reset(); }
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Creates `folder` and every missing folder above it.
void make_folders(const std::string& folder) {
  struct stat info;
  if (stat(folder.c_str(), &info) == 0) return;  // a file there fails in the open after this
  std::string parent = dir_name(folder);
  if (parent != folder) make_folders(parent);
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) throw_system_error("cannot create " + folder, errno);
}

class extraction : public stream_visitor {
 public:
  extraction(const std::string& folder, size_t skip) : folder_(folder), skip_(skip) {
    make_folders(folder);
    root_.reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.get() < 0) throw_system_error("cannot open folder " + folder, errno);
  }

  // The walk hands out only names the launcher would write: by the entry-name rule, on
  // paths no earlier entry took; so they have only valid surrogate pairs.
  void begin_entry(size_t index, const std::u16string& name, uint64_t) override {
    skipping_ = index < skip_;
    if (skipping_) return;
    path_ = *utf16_to_utf8(name);
    for (char& c : path_) {
      if (c == '\\') c = '/';
    }
    file_.reset(create_file(path_));
    ++result.entries;
  }

  void entry_data(const unsigned char* data, size_t size) override {
    if (skipping_) return;
    write_all(file_.get(), data, size, folder_ + "/" + path_);
    result.bytes += size;
  }

  void end_entry() override {
    if (skipping_) return;
    int fd = file_.release();
    if (close(fd) != 0) throw_system_error("cannot write " + folder_ + "/" + path_, errno);
  }

  extract_result result;

 private:
  // Opens relative_path below the root, creating folders on the way, never following a
  // link.
  int create_file(const std::string& relative_path) {
    fd_holder parent;
    int at = root_.get();
    size_t start = 0;
    for (size_t slash; (slash = relative_path.find('/', start)) != std::string::npos; start = slash + 1) {
      std::string component = relative_path.substr(start, slash - start);
      std::string shown = folder_ + "/" + relative_path.substr(0, slash);
      if (mkdirat(at, component.c_str(), 0777) != 0 && errno != EEXIST) {
        throw_system_error("cannot create " + shown, errno);
      }
      int next = openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) throw_system_error("cannot enter " + shown + " (a symbolic link or not a folder)", errno);
      parent.reset(next);
      at = next;
    }
    std::string leaf = relative_path.substr(start);
    std::string shown = folder_ + "/" + relative_path;
    // A file already there is replaced by a new one, never written into: it may be a hard
    // link whose other names lie outside the folder. Anything but a regular file is left
    // alone and refused.
    struct stat info;
    if (fstatat(at, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(info.st_mode)) throw error("cannot create " + shown + ": something other than a file is there");
      if (unlinkat(at, leaf.c_str(), 0) != 0) throw_system_error("cannot replace " + shown, errno);
    } else if (errno != ENOENT) {
      throw_system_error("cannot create " + shown, errno);
    }
    int fd = openat(at, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw_system_error("cannot create " + shown, errno);
    return fd;
  }

  std::string folder_;
  size_t skip_;
  bool skipping_ = false;
  fd_holder root_;
  fd_holder file_;
  std::string path_;
};

}  // namespace

extract_result extract_block(block_span block, const std::string& folder, size_t skip) {
  extraction visitor(folder, skip);
  try {
    read_stream(block, visitor);
  } catch (const interrupted&) {
    throw;
  } catch (const error& e) {
    if (visitor.result.entries == 0) throw;
    throw error(std::string(e.what()) + " (extraction stopped: " + folder + " holds only what came before, " +
                std::to_string(visitor.result.entries) + (visitor.result.entries == 1 ? " entry" : " entries") +
                " started)");
  }
  return visitor.result;
}

}  // namespace onefile
