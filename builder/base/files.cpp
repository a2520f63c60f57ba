/*
 * Implements the helpers of files.h on POSIX calls. Whole files are read through a read-only
 * mapping, and writes loop until every byte lands. An output is written to a hidden temporary file
 * in its own folder and renamed over the target only by commit(), so the destructor removes
 * whatever was never committed. check_output, check_not_input and check_not_inside test an output
 * path before any input is read, comparing device and inode pairs or resolved real paths so that
 * links and other spellings of the same path are caught. The path helpers split names by hand,
 * taking a drive prefix and both separators on Windows.
 */
#include "builder/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builder/base/error.h"

namespace onefile {

void throw_system_error(const std::string& what, int errno_value) {
  throw error(what + ": " + std::strerror(errno_value));
}

namespace {

mode_t current_umask() {
  // The umask can only be read by setting it, so it is set to 0 and the old mask is put back at
  // once.
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

mapped_file::mapped_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_system_error("cannot open " + path, errno);
  struct stat info;
  if (fstat(fd, &info) != 0) {
    int saved = errno;
    close(fd);
    throw_system_error("cannot read " + path, saved);
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    throw error(path + ": not a regular file");
  }
  size_ = static_cast<size_t>(info.st_size);
  // An empty file is not mapped, so data_ stays null and size_ 0; read_file then copies the empty
  // range into an empty vector.
  if (size_ > 0) {
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int saved = errno;
      close(fd);
      throw_system_error("cannot read " + path, saved);
    }
    data_ = static_cast<const unsigned char*>(p);
  }
  // The mapping stays valid once the descriptor is closed, so the destructor only has to unmap.
  close(fd);
}

mapped_file::~mapped_file() {
  if (data_ != nullptr) munmap(const_cast<unsigned char*>(data_), size_);
}

bytes read_file(const std::string& path) {
  mapped_file file(path);
  return bytes(file.data(), file.data() + file.size());
}

void write_all(int fd, const void* data, size_t size, const std::string& what) {
  auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    // An interrupted write is retried without moving on; a partial one (4 of 10 bytes) advances p
    // by 4 and writes the remaining 6.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_system_error("cannot write " + what, errno);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void write_file(const std::string& path, const void* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_system_error("cannot create " + path, errno);
  try {
    write_all(fd, data, size, path);
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) throw_system_error("cannot write " + path, errno);
}

namespace {

file_id id_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// Whether the permission bits let this user write `info`'s file. Root may write anything,
// but replacing a file its owner marked read-only is still refused, as editors and
// compilers refuse it for everyone else.
bool is_read_only(const struct stat& info) {
  uid_t user = geteuid();
  // Root is judged by the owner bits alone, so a 0444 file is refused even to root; the owner's
  // bits decide even when group or other bits would allow writing.
  if (user == info.st_uid || user == 0) return (info.st_mode & S_IWUSR) == 0;
  if (getegid() == info.st_gid) return (info.st_mode & S_IWGRP) == 0;
  return (info.st_mode & S_IWOTH) == 0;
}

std::string real_path_or_empty(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

output_target check_output(const std::string& path) {
  output_target target;
  target.path = path;
  std::string shown = "output " + path;
  if (path.empty()) throw usage_error("the output name is empty");
  if (path.back() == '/') throw usage_error(shown + ": names a folder, not a file");
  // "out.exe" gives ".", so the current folder is the one checked.
  std::string folder = dir_name(path);
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) {
    int saved = errno;
    if (saved == ENOENT) throw usage_error(shown + ": folder " + folder + " does not exist");
    throw usage_error(shown + ": folder " + folder + ": " + std::strerror(saved));
  }
  if (!S_ISDIR(info.st_mode)) throw usage_error(shown + ": " + folder + " is not a folder");
  target.folder = id_of(info);
  // lstat sees a symbolic link itself rather than its target, so it can be refused below.
  if (lstat(path.c_str(), &info) != 0) {
    // A missing output is accepted, with target.file left empty.
    if (errno == ENOENT) return target;
    throw usage_error(shown + ": " + std::strerror(errno));
  }
  if (S_ISLNK(info.st_mode)) throw usage_error(shown + " is a symbolic link; name the file itself");
  if (S_ISDIR(info.st_mode)) throw usage_error(shown + " is a folder");
  if (!S_ISREG(info.st_mode)) {
    throw usage_error(shown + " is a special file (a device, FIFO or socket); only a new or a regular file is written");
  }
  if (is_read_only(info)) throw usage_error(shown + " is read-only; it is not replaced");
  target.file = id_of(info);
  return target;
}

void check_not_input(const output_target& output, const std::string& path, const char* option) {
  struct stat info;
  // With no existing output file there is nothing the input could be the same as.
  if (!output.file || stat(path.c_str(), &info) != 0) return;  // a missing input is reported as such later
  if (id_of(info) == *output.file) {
    throw usage_error("output " + output.path + " is the input " + option + " " + path);
  }
}

void check_not_inside(const output_target& output, const std::string& folder, const char* option) {
  std::string inner = real_path_or_empty(dir_name(output.path));
  std::string outer = real_path_or_empty(folder);
  if (inner.empty() || outer.empty()) return;
  // Both sides end in "/" before the prefix test, so "/a/bc/" is not taken as inside "/a/b/"; if
  // either path cannot be resolved, nothing is checked.
  if (outer.back() != '/') outer += '/';
  if ((inner + "/").compare(0, outer.size(), outer) == 0) {
    throw usage_error("output " + output.path + " lies inside " + option + " " + folder +
                      ": it would be packed into itself");
  }
}

output_file::output_file(const std::string& path, bool executable)
    : path_(path), mode_((executable ? 0777 : 0666) & ~current_umask()) {
  // The temporary file sits in the target's folder so that rename() stays on one file system and
  // replaces the old file in one step.
  std::string pattern = dir_name(path) + "/.onefile-pack.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  fd_ = mkostemp(buffer.data(), O_CLOEXEC);
  if (fd_ < 0) throw_system_error("cannot create " + path, errno);
  temporary_ = buffer.data();
}

output_file::~output_file() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlink(temporary_.c_str());
}

void output_file::write(const void* data, size_t size) { write_all(fd_, data, size, path_); }

void output_file::write_at(uint64_t offset, const void* data, size_t size) {
  // pwrite leaves the file offset alone, so later write() calls still append; a short pwrite is
  // reported, not retried.
  ssize_t n = pwrite(fd_, data, size, static_cast<off_t>(offset));
  if (n < 0) throw_system_error("cannot write " + path_, errno);
  if (static_cast<size_t>(n) != size) throw error("cannot write " + path_ + ": short write");
}

void output_file::commit() {
  if (fchmod(fd_, mode_) != 0) throw_system_error("cannot write " + path_, errno);
  int fd = fd_;
  // fd_ is cleared before close() so the destructor never closes it again, even when close()
  // fails.
  fd_ = -1;
  if (close(fd) != 0) throw_system_error("cannot write " + path_, errno);
  // If rename fails, committed_ stays false and the destructor removes the temporary file, leaving
  // any earlier output untouched.
  if (rename(temporary_.c_str(), path_.c_str()) != 0) throw_system_error("cannot create " + path_, errno);
  committed_ = true;
}

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/onefile-pack.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw_system_error("cannot create a temporary folder", errno);
  path_ = buffer.data();
}

temp_dir::~temp_dir() {
  try {
    // An exception leaving a destructor during unwinding would end the program, so removal errors
    // are swallowed here.
    remove_tree(path_);
  } catch (const error&) {
    // Nothing sensible to do while unwinding; the folder is private and in $TMPDIR.
  }
}

void remove_tree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    throw_system_error("cannot remove " + path, errno);
  }
  // Because of lstat, a link to a folder is unlinked as a file, not descended into.
  if (S_ISDIR(info.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) throw_system_error("cannot remove " + path, errno);
    std::vector<std::string> children;
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        children.push_back(path + "/" + entry->d_name);
      }
    }
    // The names are all read and the folder closed before the recursion, so no directory stream is
    // read while its entries are removed and only one is open at a time.
    closedir(dir);
    for (const std::string& child : children) remove_tree(child);
    if (rmdir(path.c_str()) != 0) throw_system_error("cannot remove " + path, errno);
  } else if (unlink(path.c_str()) != 0) {
    throw_system_error("cannot remove " + path, errno);
  }
}

namespace {

#if defined(_WIN32)
// Windows takes both separators, and a drive ("C:") may come before the path.
constexpr char kSeparators[] = "/\\";
size_t drive_length(const std::string& path) {
  bool letter = !path.empty() && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path.size() >= 2 && path[1] == ':' ? 2 : 0;
}
#else
constexpr char kSeparators[] = "/";
size_t drive_length(const std::string&) { return 0; }
#endif

}  // namespace

std::string base_name(const std::string& full_path) {
  std::string path = full_path.substr(drive_length(full_path));
  size_t end = path.find_last_not_of(kSeparators);
  // Only separators (or nothing): "///" gives "/", "" gives "".
  if (end == std::string::npos) return path.empty() ? path : path.substr(0, 1);
  size_t start = path.find_last_of(kSeparators, end);
  start = start == std::string::npos ? 0 : start + 1;
  // "dir/app.dll/" : end is the last "l", start follows "dir/", giving "app.dll".
  return path.substr(start, end + 1 - start);
}

std::string dir_name(const std::string& full_path) {
  std::string drive = full_path.substr(0, drive_length(full_path));
  std::string path = full_path.substr(drive.size());
  size_t end = path.find_last_not_of(kSeparators);
  // "" gives ".", "/" gives "/", and on Windows "C:" gives "C:".
  if (end == std::string::npos) return path.empty() ? (drive.empty() ? "." : drive) : drive + path.substr(0, 1);
  size_t slash = path.find_last_of(kSeparators, end);
  if (slash == std::string::npos) return drive.empty() ? "." : drive;
  size_t keep = path.find_last_not_of(kSeparators, slash);
  // The separators before the last component are skipped as a run: "a//b" gives "a", while "/b"
  // keeps the root "/".
  return drive + (keep == std::string::npos ? path.substr(0, 1) : path.substr(0, keep + 1));
}

std::string stem(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  // A leading dot is no extension: ".profile" stays whole, and "a.tar.gz" gives "a.tar".
  return dot == std::string::npos || dot == 0 ? file_name : file_name.substr(0, dot);
}

}  // namespace onefile
