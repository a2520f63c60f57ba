// The Windows side of posix.h. Compiled without posix.h in front, so that <windows.h>
// comes first.
#include <windows.h>
#include <wincrypt.h>

#include "builder/windows/posix.h"

// Here the runtime's own strerror is meant.
#undef strerror

#include <errno.h>
#include <string.h>

#include <map>
#include <string>

namespace {

// UTF-8 to UTF-16; an invalid sequence gives an empty result (and EINVAL).
std::wstring wide(const char* utf8) {
  // Passing -1 as the length converts the terminating NUL too, so `n` counts it: "ab" gives 3, and
  // a failed conversion gives 0.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &out[0], n);
  // Drops the NUL that `n` counted, which std::wstring does not keep in its size: for "ab", `n` is
  // 3 and `out` keeps 2 units.
  out.resize(static_cast<size_t>(n - 1));
  // Windows does not parse a \\?\ path: '/' would be part of a name (which no file system
  // allows), and "\\?\C:" is the volume, not its root folder.
  if (out.compare(0, 4, L"\\\\?\\") == 0) {
    for (wchar_t& c : out) {
      if (c == L'/') c = L'\\';
    }
    // "\\?\C:" is six units (the four of the prefix, the letter and the colon), so only a bare
    // volume gets the backslash that names its root.
    if (out.size() == 6 && out[5] == L':') out += L'\\';
  }
  return out;
}

// The reverse of wide(): UTF-16 to UTF-8, and an empty string when the conversion fails.
std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Maps a Win32 error to the nearest errno, with EIO for any code not listed, and always returns -1
// so callers can write `return fail(...)`.
int fail(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    case ERROR_DIR_NOT_EMPTY:
      errno = ENOTEMPTY;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    default:
      errno = EIO;
  }
  return -1;
}

// The uid and gid are posix.h's constant 1, so every file looks owned by the running user. Device
// and inode together name one file on one volume.
void fill(const BY_HANDLE_FILE_INFORMATION& info, struct onefile_stat* out) {
  out->st_uid = geteuid();
  out->st_gid = getegid();
  out->st_dev = info.dwVolumeSerialNumber;
  out->st_ino = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  out->st_size = static_cast<int64_t>(static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
  bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Tested before the directory bit because a junction has both attributes; it must report
    // S_IFLNK.
    out->st_mode = S_IFLNK | 0777;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out->st_mode = S_IFDIR | 0777;
  } else {
    out->st_mode = S_IFREG | (read_only ? 0444 : 0666);
  }
}

// Consoles and pipes have no file information, so they get all fields zero and _S_IFIFO, which
// S_ISFIFO recognises.
int stat_handle(HANDLE handle, struct onefile_stat* out) {
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    *out = {};
    out->st_mode = _S_IFIFO;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return fail(GetLastError());
  fill(info, out);
  return 0;
}

int stat_path(const char* path, struct onefile_stat* out, bool follow) {
  std::wstring name = wide(path);
  if (name.empty()) return errno = ENOENT, -1;
  // Access 0 asks only for attributes, and full sharing avoids clashing with other opens.
  // FILE_FLAG_BACKUP_SEMANTICS lets folders open. Without `follow`, FILE_FLAG_OPEN_REPARSE_POINT
  // makes the handle describe the link itself.
  HANDLE handle = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(GetLastError());
  int result = stat_handle(handle, out);
  CloseHandle(handle);
  return result;
}

// The path a descriptor was opened with, kept for the folders openat() works under.
std::string descriptor_path(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return {};
  // 32768 wide characters is the longest path Windows takes. A return of the buffer size or more
  // is the size the path would need, so it counts as failure.
  wchar_t buffer[32768];
  DWORD n = GetFinalPathNameByHandleW(handle, buffer, 32768, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= 32768) return {};
  return narrow(buffer);
}

// open() on CreateFileW, so that O_NOFOLLOW can be one step: the open does not follow a
// reparse point at the name (FILE_FLAG_OPEN_REPARSE_POINT), and the handle tells whether
// it got one. Looking first and opening after would follow a link swapped in between.
int open_wide(const std::wstring& name, int flags, int mode) {
  if (name.empty()) return errno = ENOENT, -1;
  DWORD access = GENERIC_READ;
  if ((flags & O_ACCMODE) == O_WRONLY) access = GENERIC_WRITE;
  if ((flags & O_ACCMODE) == O_RDWR) access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if (flags & O_CREAT) {
    // O_CREAT|O_EXCL becomes CREATE_NEW, which fails with ERROR_FILE_EXISTS and so EEXIST, and
    // mkostemp and mkdtemp retry on that. O_CREAT|O_TRUNC becomes CREATE_ALWAYS, and O_CREAT alone
    // OPEN_ALWAYS.
    disposition = (flags & O_EXCL) ? CREATE_NEW : (flags & O_TRUNC) ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if (flags & O_TRUNC) {
    disposition = TRUNCATE_EXISTING;
  }
  // As _wopen: a file created without write permission gets the read-only attribute.
  DWORD attributes = (flags & O_CREAT) && !(mode & 0200) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  if (flags & O_NOFOLLOW) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (flags & O_DIRECTORY) attributes |= FILE_FLAG_BACKUP_SEMANTICS;  // the only way to open a folder
  HANDLE handle = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(GetLastError());
  // The checks look at what the handle actually opened, so no other process can change the answer
  // between the test and the open.
  int refusal = 0;
  if (flags & (O_NOFOLLOW | O_DIRECTORY)) {
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
      fail(GetLastError());
      refusal = errno;
    } else if ((flags & O_NOFOLLOW) && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      refusal = ELOOP;
    } else if ((flags & O_DIRECTORY) && !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      refusal = ENOTDIR;
    }
  }
  if (refusal != 0) {
    CloseHandle(handle);
    return errno = refusal, -1;
  }
  // Binary, as the runtime makes every descriptor not opened with _O_TEXT.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags & O_ACCMODE);
  if (fd < 0) {
    CloseHandle(handle);
    return errno = EMFILE, -1;
  }
  return fd;
}

// Starts from a mix of tick count, process id and a stack address. CryptGenRandom overwrites it
// when a provider is available. The provider is acquired once and kept in the static for the rest
// of the process.
uint32_t random_word() {
  static HCRYPTPROV provider = 0;
  uint32_t value = GetTickCount() ^ GetCurrentProcessId() ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&value));
  if (provider != 0 || CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    CryptGenRandom(provider, sizeof value, reinterpret_cast<BYTE*>(&value));
  }
  return value;
}

// Replaces the trailing "XXXXXX" with random letters and digits.
bool fill_pattern(char* pattern) {
  size_t n = strlen(pattern);
  if (n < 6 || strcmp(pattern + n - 6, "XXXXXX") != 0) return false;
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One 32-bit word yields about six base-36 digits. After the third letter (i == n - 4), the
  // remaining quotient is XORed with a fresh word, because `/` binds tighter than `^`.
  uint32_t r = random_word();
  for (size_t i = n - 6; i < n; ++i) {
    pattern[i] = letters[r % 36];
    r = r / 36 ^ (i == n - 4 ? random_word() : 0);
  }
  return true;
}

}  // namespace

// FindFirstFileExW already returns the first entry, so `has_data` marks it as not yet handed out.
// `entry` is the buffer that each readdir call overwrites.
struct onefile_dir {
  HANDLE find;
  WIN32_FIND_DATAW data;
  bool has_data;
  onefile_dirent entry;
};

int onefile_stat(const char* path, struct onefile_stat* info) { return stat_path(path, info, true); }
int onefile_lstat(const char* path, struct onefile_stat* info) { return stat_path(path, info, false); }
int onefile_fstat(int fd, struct onefile_stat* info) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return errno = EBADF, -1;
  return stat_handle(handle, info);
}

int onefile_open(const char* path, int flags, int mode) { return open_wide(wide(path), flags, mode); }

int onefile_openat(int dir_fd, const char* name, int flags, int mode) {
  std::string folder = descriptor_path(dir_fd);
  if (folder.empty()) return errno = EBADF, -1;
  std::wstring path = wide((folder + "\\" + name).c_str());
  int fd = open_wide(path, flags, mode);
  // Wine opens the target of a Unix symbolic link even when asked not to follow it, and
  // its handle shows no reparse point; where the handle really leads tells. The folder
  // part is the folder's own final path, so only the last step can differ: a link, or a
  // short (8.3) alias of another entry.
  if (fd >= 0 && (flags & O_NOFOLLOW)) {
    std::string reached = descriptor_path(fd);
    std::wstring reached_wide = wide(reached.c_str());
    // TRUE ignores case, so a name typed in other case than stored still matches. A short alias
    // does not: "PROGRA~1" reaches "Program Files" and is refused with ELOOP.
    if (reached.empty() || CompareStringOrdinal(reached_wide.c_str(), -1, path.c_str(), -1, TRUE) != CSTR_EQUAL) {
      _close(fd);
      return errno = ELOOP, -1;
    }
  }
  return fd;
}

int onefile_fstatat(int dir_fd, const char* name, struct onefile_stat* info, int flags) {
  std::string folder = descriptor_path(dir_fd);
  if (folder.empty()) return errno = EBADF, -1;
  // Follows a link unless AT_SYMLINK_NOFOLLOW is set, as fstatat does.
  return stat_path((folder + "\\" + name).c_str(), info, (flags & AT_SYMLINK_NOFOLLOW) == 0);
}

// The flags are not used: the joined path goes straight to onefile_unlink.
int onefile_unlinkat(int dir_fd, const char* name, int) {
  std::string folder = descriptor_path(dir_fd);
  if (folder.empty()) return errno = EBADF, -1;
  return onefile_unlink((folder + "\\" + name).c_str());
}

// The mode is not used: the new folder gets the default security of its parent.
int onefile_mkdir(const char* path, int) {
  std::wstring name = wide(path);
  if (name.empty()) return errno = ENOENT, -1;
  return CreateDirectoryW(name.c_str(), nullptr) ? 0 : fail(GetLastError());
}

int onefile_mkdirat(int dir_fd, const char* name, int mode) {
  std::string folder = descriptor_path(dir_fd);
  if (folder.empty()) return errno = EBADF, -1;
  return onefile_mkdir((folder + "\\" + name).c_str(), mode);
}

// ERROR_DIR_NOT_EMPTY reaches the caller as ENOTEMPTY through fail().
int onefile_rmdir(const char* path) { return RemoveDirectoryW(wide(path).c_str()) ? 0 : fail(GetLastError()); }

int onefile_unlink(const char* path) {
  std::wstring name = wide(path);
  if (DeleteFileW(name.c_str())) return 0;
  // A read-only file cannot be deleted on Windows until it is made writable.
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    // Clears only the read-only bit and keeps the file's other attributes.
    SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (DeleteFileW(name.c_str())) return 0;
  }
  return fail(GetLastError());
}

int onefile_rename(const char* from, const char* to) {
  // MOVEFILE_REPLACE_EXISTING makes an existing target be replaced, as POSIX rename does. Without
  // MOVEFILE_COPY_ALLOWED, a move across volumes fails and reaches the caller as EIO.
  return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : fail(GetLastError());
}

// Keeps only the read (4) and write (2) bits that _waccess checks, so X_OK alone asks only whether
// the path exists.
int onefile_access(const char* path, int mode) { return _waccess(wide(path).c_str(), mode & 06); }

char* onefile_realpath(const char* path, char* resolved) {
  std::wstring name = wide(path);
  // No FILE_FLAG_OPEN_REPARSE_POINT here, so links are followed to the file they reach.
  HANDLE handle = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(GetLastError()), nullptr;
  wchar_t buffer[32768];
  DWORD n = GetFinalPathNameByHandleW(handle, buffer, 32768, FILE_NAME_NORMALIZED);
  CloseHandle(handle);
  if (n == 0 || n >= 32768) return errno = ENAMETOOLONG, nullptr;
  std::string out = narrow(buffer);
  for (char& c : out) {
    // For example, "\\?\C:\work\a" comes out as "//?/C:/work/a".
    if (c == '\\') c = '/';  // compared with paths the builder joins with '/'
  }
  // A `resolved` buffer must hold the whole path. Otherwise the copy comes from _strdup and the
  // caller frees it.
  if (resolved != nullptr) return strcpy(resolved, out.c_str());
  return _strdup(out.c_str());
}

// Always succeeds, so callers that set modes go on as if the mode were applied.
int onefile_fchmod(int, int) { return 0; }  // Windows files have no mode bits to set

int onefile_mkostemp(char* pattern, int flags) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!fill_pattern(pattern)) return errno = EINVAL, -1;
    // Every attempt draws new letters. Only a name that already exists (EEXIST) is retried, and
    // any other error is returned at once. Mode 0600 keeps the file writable.
    int fd = open_wide(wide(pattern), O_RDWR | O_CREAT | O_EXCL | (flags & ~O_CLOEXEC), 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return errno = EEXIST, -1;
}

char* onefile_mkdtemp(char* pattern) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!fill_pattern(pattern)) return errno = EINVAL, nullptr;
    if (onefile_mkdir(pattern, 0700) == 0) return pattern;
    if (errno != EEXIST) return nullptr;
  }
  return errno = EEXIST, nullptr;
}

onefile_dir* onefile_opendir(const char* path) {
  std::wstring pattern = wide(path);
  if (pattern.empty()) return errno = ENOENT, nullptr;
  // The "\*" pattern lists every entry, including "." and "..".
  pattern += L"\\*";
  auto* dir = new onefile_dir();
  dir->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &dir->data, FindExSearchNameMatch, nullptr, 0);
  if (dir->find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    delete dir;
    return fail(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error), nullptr;
  }
  dir->has_data = true;
  return dir;
}

onefile_dirent* onefile_readdir(onefile_dir* dir) {
  // The first call hands out the entry FindFirstFileExW stored, and later calls fetch the next
  // one. At the end of the folder it returns nullptr with errno unchanged.
  if (!dir->has_data) {
    if (!FindNextFileW(dir->find, &dir->data)) {
      DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) fail(error);
      return nullptr;
    }
  }
  dir->has_data = false;
  std::string name = narrow(dir->data.cFileName);
  // `has_data` is already false here, so after this ENAMETOOLONG the next call moves on to the
  // following entry.
  if (name.size() >= sizeof dir->entry.d_name) return errno = ENAMETOOLONG, nullptr;
  memcpy(dir->entry.d_name, name.c_str(), name.size() + 1);
  return &dir->entry;
}

int onefile_closedir(onefile_dir* dir) {
  FindClose(dir->find);
  delete dir;
  return 0;
}

// The address, protection and flags are ignored: every view is read-only. A `size` of 0 maps up to
// the end of the file.
void* onefile_mmap(void*, size_t size, int, int, int fd, int64_t offset) {
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return fail(GetLastError()), MAP_FAILED;
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(offset >> 32), static_cast<DWORD>(offset),
                             size);
  // Read before CloseHandle so that the close cannot replace MapViewOfFile's error.
  DWORD error = GetLastError();
  CloseHandle(mapping);  // the view keeps the mapping alive
  if (view == nullptr) return fail(error), MAP_FAILED;
  return view;
}

int onefile_munmap(void* address, size_t) { return UnmapViewOfFile(address) ? 0 : fail(GetLastError()); }

// Seeks, writes, then seeks back, keeping errno from the write. The descriptor's position moves
// during the call, so nothing else may use that descriptor meanwhile.
ssize_t onefile_pwrite(int fd, const void* data, size_t size, int64_t offset) {
  int64_t position = _lseeki64(fd, 0, SEEK_CUR);
  if (position < 0 || _lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  int n = _write(fd, data, static_cast<unsigned>(size));
  int saved = errno;
  if (_lseeki64(fd, position, SEEK_SET) < 0) return -1;
  errno = saved;
  return n;
}

long onefile_sysconf(int name) {
  // Only the processor count is answered; any other name gives EINVAL.
  if (name != _SC_NPROCESSORS_ONLN) return errno = EINVAL, -1;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<long>(info.dwNumberOfProcessors);
}

char* onefile_getenv(const char* name) {
  // Read as UTF-16 (the runtime's narrow environment is in the ANSI code page); the
  // result lives until the next call for the same name, as POSIX allows.
  static std::map<std::string, std::string> values;
  std::string value;
  const wchar_t* found = _wgetenv(wide(name).c_str());
  // A variable that is set but empty is treated as unset, so an empty TMPDIR still falls back to
  // the temporary folder.
  if (found != nullptr && *found != L'\0') {
    value = narrow(found);
  } else if (strcmp(name, "TMPDIR") == 0) {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH) return nullptr;
    value = narrow(buffer);
    while (value.size() > 3 && (value.back() == '\\' || value.back() == '/')) value.pop_back();
  } else {
    // Any other variable gives "" when it is set but empty, and nullptr when it is unset.
    return found != nullptr ? const_cast<char*>("") : nullptr;
  }
  // std::map nodes do not move, so each name's string stays valid until that same name is read
  // again.
  std::string& kept = values[name];
  kept = value;
  return &kept[0];
}

char* onefile_strerror(int error) {
  static char loop[] = "Too many levels of symbolic links";
  // Windows' runtime has no text for ELOOP, so that one message lives here as a static string.
  return error == ELOOP ? loop : strerror(error);
}
