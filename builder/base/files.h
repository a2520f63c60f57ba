// Small file-system helpers: whole files in memory, outputs that appear only when they
// are complete, and private temporary folders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace onefile {

using bytes = std::vector<unsigned char>;

// A file's contents, mapped read-only (blocks and executables can be large).
class mapped_file {
 public:
  explicit mapped_file(const std::string& path);
  ~mapped_file();
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

bytes read_file(const std::string& path);
void write_file(const std::string& path, const void* data, size_t size);

// Writes to a hidden temporary file beside `path` (a short name of its own, so that any
// name the folder takes works); commit() renames it into place, so a failed run never
// leaves a half-written output (nor destroys an earlier good one). The output is checked
// with check_output first.
class output_file {
 public:
  // `executable`: permissions 0777 instead of 0666, both less the umask.
  output_file(const std::string& path, bool executable);
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  int fd() const { return fd_; }
  void write(const void* data, size_t size);
  // Overwrites bytes already written, at `offset`; later writes still go to the end.
  void write_at(uint64_t offset, const void* data, size_t size);
  void commit();

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  mode_t mode_;
  bool committed_ = false;
};

// A file or folder's identity, to tell when two paths lead to the same thing.
struct file_id {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const file_id& other) const { return device == other.device && inode == other.inode; }
};

// What an output path leads to, checked before any input is read: its folder exists,
// and the path is missing or a regular file that may be replaced (not a folder, a link,
// a device, a FIFO or a socket, nor read-only). Throws a usage error saying which.
struct output_target {
  std::string path;
  file_id folder;                // the folder the output goes into
  std::optional<file_id> file;  // the file it would replace, when there is one
};
output_target check_output(const std::string& path);

// Refuses (usage error) an output that is the input `path`, given as `option`.
void check_not_input(const output_target& output, const std::string& path, const char* option);
// Refuses (usage error) an output that lies inside `folder`, given as `option`.
void check_not_inside(const output_target& output, const std::string& folder, const char* option);

// A fresh private folder under $TMPDIR (or /tmp), removed with everything in it.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Removes a file or a folder tree; never follows symbolic links.
void remove_tree(const std::string& path);

// The last path component ("dir/app.dll" -> "app.dll"); trailing slashes are kept out.
std::string base_name(const std::string& path);
// The folder part ("dir/app.dll" -> "dir", "app.dll" -> ".").
std::string dir_name(const std::string& path);
// The file name less its last extension, unless that leaves nothing ("y.exe" -> "y").
std::string stem(const std::string& file_name);

void write_all(int fd, const void* data, size_t size, const std::string& what);

}  // namespace onefile
