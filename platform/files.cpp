// Files and folders: creating, reading and writing, folders held open as a sign of use or
// to be checked and renamed through their handles, lock files, what a path names, renames,
// and a folder's listing.
#include "platform/platform.h"

#include "platform/win32.h"

#include <cstdlib>
#include <cwchar>

// A name that already exists counts as success, so the caller cannot tell whether this call made
// it.
bool create_directory(const wchar_t* path) {
  if (CreateDirectoryW(path, nullptr)) return true;
  return GetLastError() == ERROR_ALREADY_EXISTS;
}

native_handle create_file_for_writing(const wchar_t* path) {
  // CREATE_NEW first, CREATE_ALWAYS only for a name that exists: the result is the same
  // (a new file, or the old one replaced), but replacing truncates, and under Wine a
  // truncation to zero makes ext4 start writing the file back as soon as it is closed
  // (its protection for replace-by-truncate), which then makes deleting the freshly
  // unpacked tree several times slower.
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
  // Only ERROR_FILE_EXISTS leads to the second open. Any other failure, such as a missing folder
  // or denied access, comes back as nullptr at once.
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
  }
  // Callers test for nullptr, not INVALID_HANDLE_VALUE.
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

native_handle open_file_for_reading(const wchar_t* path) {
  // Others may read or delete the file meanwhile but not write it. OPEN_REPARSE_POINT opens a link
  // itself rather than what it points to.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

// got is set even when ReadFile fails; at the end of a file the call succeeds with got at 0.
bool read_file(native_handle file, void* data, uint32_t size, uint32_t* got) {
  DWORD n = 0;
  bool ok = ReadFile(file, data, size, &n, nullptr) != 0;
  *got = n;
  return ok;
}

bool write_file(native_handle file, const void* data, uint32_t size) {
  DWORD written = 0;
  return WriteFile(file, data, size, &written, nullptr) != 0;
}

void close_handle(native_handle handle) { CloseHandle(handle); }

bool is_directory(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

native_handle hold_directory(const wchar_t* path, bool allow_removal) {
  // A probe holds the directory for the time of one open and one close; two seconds of
  // re-tries outlast any number of sweeping launchers.
  constexpr int kSharingRetries = 200;
  // Only a sharing violation is retried, at most 200 times 10 ms. That is 201 opens over about two
  // seconds before nullptr.
  constexpr DWORD kSharingRetryMs = 10;
  // Inheritable, so processes started with handle inheritance hold the folder too.
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  // Without FILE_SHARE_DELETE, nobody can delete or rename the folder while it is held.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (allow_removal ? FILE_SHARE_DELETE : 0);
  for (int attempt = 0;; ++attempt) {
    HANDLE directory = CreateFileW(path, FILE_LIST_DIRECTORY, share, &inherited, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (directory != INVALID_HANDLE_VALUE) return directory;
    DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION || attempt == kSharingRetries) {
      // Restores the open's code, so the caller's last_error reports it.
      SetLastError(error);
      return nullptr;
    }
    Sleep(kSharingRetryMs);
  }
}

uint32_t hold_directory_checked(const wchar_t* path, bool may_rename, native_handle* held) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  // DELETE is asked for only when rename_held_directory will need it. The share mode leaves out
  // deletion, so nobody else can rename or remove the folder while it is held.
  DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (may_rename ? DELETE : 0);
  HANDLE directory = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    *held = nullptr;
    return GetLastError();
  }
  *held = directory;
  return 0;
}

bool held_is_link_or_file(native_handle held) {
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  // A query that fails is treated the same as a link or a file.
  if (!GetFileInformationByHandleEx(held, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

uint32_t rename_held_directory(native_handle held, const wchar_t* to) {
  size_t length = wcslen(to);
  // FILE_RENAME_INFO already ends in one wchar_t, so this leaves room for the terminator that
  // calloc zeroes. A 10-character name adds 20 bytes.
  size_t size = sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t);
  auto* info = static_cast<FILE_RENAME_INFO*>(std::calloc(1, size));
  if (info == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // An existing target makes the rename fail rather than be replaced.
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  wmemcpy(info->FileName, to, length);
  uint32_t error = SetFileInformationByHandle(held, FileRenameInfo, info, static_cast<DWORD>(size)) ? 0 : GetLastError();
  std::free(info);
  return error;
}

// Unlike rename_path, this replaces an existing target. Neither allows a copy across volumes.
uint32_t move_file_replacing(const wchar_t* from, const wchar_t* to) {
  return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : GetLastError();
}

native_handle open_lock_file(const wchar_t* path, uint32_t* error) {
  // Share mode 0 makes the handle exclusive: any other open of the same file fails with a sharing
  // violation until this one is closed. OPEN_ALWAYS creates the file when it is missing.
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  *error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

bool directory_in_use(const wchar_t* path) {
  // The probe does not share reading. It therefore fails while any other handle, hold_directory's
  // among them, has the folder open for listing.
  HANDLE probe = CreateFileW(path, FILE_LIST_DIRECTORY, FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // A missing path also reads as in use.
  if (probe == INVALID_HANDLE_VALUE) return true;  // a sharing violation, or no answer
  CloseHandle(probe);
  return false;
}

path_kind kind_of_path(const wchar_t* path, uint64_t* file_size, int64_t* written_100ns) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return path_kind::missing;
  // The link check comes first, so a link to a folder is reported as a link, and written_100ns is
  // left untouched for links and missing paths.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return path_kind::link;
  if (written_100ns != nullptr) {
    *written_100ns = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                          data.ftLastWriteTime.dwLowDateTime);
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return path_kind::directory;
  // file_size is filled only for files.
  if (file_size != nullptr) *file_size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return path_kind::file;
}

bool flush_file(native_handle file) { return FlushFileBuffers(file) != 0; }

uint32_t rename_path(const wchar_t* from, const wchar_t* to) {
  return MoveFileExW(from, to, 0) ? 0 : GetLastError();
}

unsigned char* read_whole_file(const wchar_t* path, uint64_t limit, uint64_t* size) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER length;
  unsigned char* data = nullptr;
  // The limit is checked before anything is allocated. A file over the limit, or one whose size
  // cannot be read, gives nullptr with size untouched.
  if (GetFileSizeEx(file, &length) && static_cast<uint64_t>(length.QuadPart) <= limit) {
    DWORD wanted = static_cast<DWORD>(length.QuadPart);
    DWORD got = 0;
    // One byte more than the file, so an empty file still gets a buffer and the caller has room
    // past the data.
    data = static_cast<unsigned char*>(std::malloc(wanted + 1));
    if (data != nullptr && (!ReadFile(file, data, wanted, &got, nullptr) || got != wanted)) {
      std::free(data);
      data = nullptr;
    }
    *size = wanted;
  }
  CloseHandle(file);
  return data;
}

namespace {

void fill_entry(const WIN32_FIND_DATAW& found, directory_entry* entry) {
  size_t i = 0;
  // Longer names are cut to kMaxPath - 1 units.
  for (; i + 1 < kMaxPath && found.cFileName[i] != L'\0'; ++i) entry->name[i] = found.cFileName[i];
  entry->name[i] = L'\0';
  entry->is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry->is_link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // This is the creation time, where kind_of_path reports the last write.
  entry->created_100ns = static_cast<int64_t>((static_cast<uint64_t>(found.ftCreationTime.dwHighDateTime) << 32) |
                                              found.ftCreationTime.dwLowDateTime);
  entry->size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
}

bool is_dot_entry(const wchar_t* name) {
  // Only "." and ".." match; "..." has a third character and is kept.
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

}  // namespace

native_handle find_first_entry(const wchar_t* pattern, directory_entry* entry) {
  WIN32_FIND_DATAW found;
  // FindExInfoBasic skips the short names, and FIND_FIRST_EX_LARGE_FETCH asks for bigger batches
  // per call.
  HANDLE search = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  // A folder holding nothing but the dot entries also gives nullptr, just as a failed search does.
  if (search == INVALID_HANDLE_VALUE) return nullptr;
  while (is_dot_entry(found.cFileName)) {
    if (!FindNextFileW(search, &found)) {
      FindClose(search);
      return nullptr;
    }
  }
  fill_entry(found, entry);
  return search;
}

bool find_next_entry(native_handle search, directory_entry* entry) {
  WIN32_FIND_DATAW found;
  do {
    // Dot entries are skipped wherever they appear in the listing, not only first.
    if (!FindNextFileW(search, &found)) return false;
  } while (is_dot_entry(found.cFileName));
  fill_entry(found, entry);
  return true;
}

void close_search(native_handle search) { FindClose(search); }

// Fails unless the folder is empty.
bool remove_empty_directory(const wchar_t* path) { return RemoveDirectoryW(path) != 0; }
