// Whole trees, walked depth first without ever following a junction or link: whether one
// holds a link, and its deletion (outright, or only when none of it is in use).
#include "platform/platform.h"

#include "platform/win32.h"

#include <cstdint>
#include <cstdlib>
#include <cwchar>

namespace {

constexpr size_t kTreePathCapacity = 32768;

// `path` into `buffer` (kTreePathCapacity units), in the \\?\ form where it starts with a
// drive, which lifts the 260-character limit for the names below: its length, or 0 when it
// does not fit.
size_t long_form(wchar_t* buffer, const wchar_t* path) {
  size_t length = 0;
  if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\\') {
    wmemcpy(buffer, L"\\\\?\\", 4);
    length = 4;
  }
  size_t path_length = wcslen(path);
  if (length + path_length >= kTreePathCapacity) return 0;
  wmemcpy(buffer + length, path, path_length + 1);
  return length + path_length;
}

bool is_dot_entry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Depth first over a heap path buffer of kTreePathCapacity units; `length` is where this
// level's name starts.
bool tree_below_has_link(wchar_t* path, size_t length, size_t capacity) {
  if (length + 2 >= capacity) return true;
  path[length] = L'\\';
  path[length + 1] = L'*';
  path[length + 2] = L'\0';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(path, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_FILE_NOT_FOUND;
  bool link = false;
  do {
    const wchar_t* name = found.cFileName;
    if (is_dot_entry(name)) continue;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      link = true;
    } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      size_t name_length = wcslen(name);
      if (length + 1 + name_length >= capacity) {
        link = true;
      } else {
        wmemcpy(path + length + 1, name, name_length + 1);
        link = tree_below_has_link(path, length + 1 + name_length, capacity);
      }
    }
  } while (!link && FindNextFileW(search, &found));
  FindClose(search);
  return link;
}

}  // namespace

bool tree_has_link(const wchar_t* path) {
  auto* buffer = static_cast<wchar_t*>(std::malloc(kTreePathCapacity * sizeof(wchar_t)));
  if (buffer == nullptr) return true;
  size_t length = long_form(buffer, path);
  bool link = true;
  if (length != 0) {
    DWORD attributes = GetFileAttributesW(buffer);
    link = attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
           tree_below_has_link(buffer, length, kTreePathCapacity);
  }
  std::free(buffer);
  return link;
}

namespace {

// The first entry of the level at `length` in `path` ("\\*" put there for the search):
// INVALID_HANDLE_VALUE when it cannot be listed or the path would not fit.
HANDLE list_level(wchar_t* path, size_t length, WIN32_FIND_DATAW* found) {
  if (length + 2 >= kTreePathCapacity) return INVALID_HANDLE_VALUE;
  path[length] = L'\\';
  path[length + 1] = L'*';
  path[length + 2] = L'\0';
  return FindFirstFileExW(path, FindExInfoBasic, found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
}

// Depth first over one shared path buffer; `length` is where this level's name starts.
// An entry of this level named `kept` is passed over.
bool remove_tree_below(wchar_t* path, size_t length, const wchar_t* kept = nullptr) {
  bool links_removed = true;
  WIN32_FIND_DATAW found;
  HANDLE search = list_level(path, length, &found);
  if (search == INVALID_HANDLE_VALUE) return links_removed;
  do {
    const wchar_t* name = found.cFileName;
    if (is_dot_entry(name) || (kept != nullptr && wcscmp(name, kept) == 0)) continue;
    size_t name_length = wcslen(name);
    if (length + 1 + name_length >= kTreePathCapacity) continue;
    wmemcpy(path + length + 1, name, name_length + 1);
    DWORD attributes = found.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A junction or link: remove the link itself, never what it points to.
      bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path) : DeleteFileW(path);
      if (!removed) links_removed = false;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (!remove_tree_below(path, length + 1 + name_length)) links_removed = false;
      path[length + 1 + name_length] = L'\0';
      RemoveDirectoryW(path);
    } else {
      DeleteFileW(path);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  path[length] = L'\0';
  return links_removed;
}

bool remove_tree_in(wchar_t* buffer, const wchar_t* path, const wchar_t* last) {
  size_t length = long_form(buffer, path);
  if (length == 0) return false;
  DWORD attributes = GetFileAttributesW(buffer);
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return RemoveDirectoryW(buffer) != 0;
  bool links_removed = remove_tree_below(buffer, length, last);
  if (last != nullptr) {
    size_t last_length = wcslen(last);
    if (length + 1 + last_length < kTreePathCapacity) {
      buffer[length] = L'\\';
      wmemcpy(buffer + length + 1, last, last_length + 1);
      SetFileAttributesW(buffer, FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(buffer);
      buffer[length] = L'\0';
    }
  }
  RemoveDirectoryW(buffer);
  return links_removed;
}

}  // namespace

bool remove_tree(const wchar_t* path, const wchar_t* last) {
  auto* buffer = static_cast<wchar_t*>(std::malloc(kTreePathCapacity * sizeof(wchar_t)));
  if (buffer == nullptr) return false;
  bool links_removed = remove_tree_in(buffer, path, last);
  std::free(buffer);
  return links_removed;
}

namespace {

// One file, folder or link of a tree that remove_tree_if_unused holds for deletion.
struct held_entry {
  HANDLE handle;
  bool is_folder;  // a folder of the tree (not a link): deleted after what it holds
  bool read_only;
};

struct held_tree {
  held_entry* entries = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  size_t last = SIZE_MAX;  // the entry deleted after every other file, when there is one

  bool add(held_entry entry) {
    if (count == capacity) {
      size_t grown = capacity == 0 ? 256 : capacity * 2;
      auto* more = static_cast<held_entry*>(std::realloc(entries, grown * sizeof(held_entry)));
      if (more == nullptr) return false;
      entries = more;
      capacity = grown;
    }
    entries[count++] = entry;
    return true;
  }
  void close_all() {
    for (size_t i = 0; i < count; ++i) CloseHandle(entries[i].handle);
    std::free(entries);
    entries = nullptr;
    count = capacity = 0;
  }
};

// Opens one entry for deletion, sharing nothing with anyone: refused while another process
// has the file open (for reading, writing or deletion), and, through the write access, for
// a program or library that runs from it (Windows refuses to write to a mapped image). A
// read-only file cannot be opened for writing; it gets only what its deletion needs.
bool hold_for_deletion(const wchar_t* path, DWORD attributes, held_tree& tree) {
  bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  if (!folder && !link && !read_only) access |= FILE_WRITE_DATA;
  // A folder is listed by this walk before it is held, and may be listed by others
  // meanwhile: it shares reading and writing, not deletion.
  DWORD share = folder ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
  HANDLE handle = CreateFileW(path, access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (!tree.add(held_entry{handle, folder && !link, read_only})) {
    CloseHandle(handle);
    return false;
  }
  return true;
}

// Depth first, each folder after what it holds; false at the first entry that cannot be
// held (or read).
bool hold_tree_below(wchar_t* path, size_t length, held_tree& tree, const wchar_t* last = nullptr) {
  if (length + 2 >= kTreePathCapacity) return false;
  WIN32_FIND_DATAW found;
  HANDLE search = list_level(path, length, &found);
  bool held = true;
  if (search == INVALID_HANDLE_VALUE) {
    held = GetLastError() == ERROR_FILE_NOT_FOUND;  // an empty folder lists nothing at all on some systems
  } else {
    do {
      const wchar_t* name = found.cFileName;
      if (is_dot_entry(name)) continue;
      size_t name_length = wcslen(name);
      if (length + 1 + name_length >= kTreePathCapacity) {
        held = false;
        break;
      }
      wmemcpy(path + length + 1, name, name_length + 1);
      DWORD attributes = found.dwFileAttributes;
      bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      if (folder && !hold_tree_below(path, length + 1 + name_length, tree)) {
        held = false;
        break;
      }
      path[length + 1 + name_length] = L'\0';
      if (last != nullptr && wcscmp(name, last) == 0) tree.last = tree.count;
      if (!hold_for_deletion(path, attributes, tree)) {
        held = false;
        break;
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  path[length] = L'\0';
  return held;
}

void mark_for_deletion(const held_entry& entry) {
  if (entry.read_only) {
    FILE_BASIC_INFO basic = {};
    if (GetFileInformationByHandleEx(entry.handle, FileBasicInfo, &basic, sizeof basic)) {
      basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      SetFileInformationByHandle(entry.handle, FileBasicInfo, &basic, sizeof basic);
    }
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  SetFileInformationByHandle(entry.handle, FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

tree_removal remove_tree_if_unused(const wchar_t* path, const wchar_t* last) {
  auto* buffer = static_cast<wchar_t*>(std::malloc(kTreePathCapacity * sizeof(wchar_t)));
  if (buffer == nullptr) return tree_removal::in_use;
  size_t length = long_form(buffer, path);
  if (length == 0) {
    std::free(buffer);
    return tree_removal::in_use;
  }
  DWORD attributes = GetFileAttributesW(buffer);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    std::free(buffer);
    return tree_removal::removed;
  }
  held_tree tree;
  bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  bool held = (!folder || hold_tree_below(buffer, length, tree, last)) && hold_for_deletion(buffer, attributes, tree);
  std::free(buffer);
  if (!held) {
    tree.close_all();  // nothing was marked: closing deletes nothing
    return tree_removal::in_use;
  }
  // Everything is held, and nobody else can open any of it now: the files and links go
  // first (a folder's deletion waits for what it holds to be gone, which happens as their
  // handles close), then the folders, deepest first (the order they were held in).
  for (size_t i = 0; i < tree.count; ++i) {
    if (tree.entries[i].is_folder || i == tree.last) continue;
    mark_for_deletion(tree.entries[i]);
    CloseHandle(tree.entries[i].handle);
    tree.entries[i].handle = INVALID_HANDLE_VALUE;
  }
  for (size_t i = 0; i < tree.count; ++i) {
    if (!tree.entries[i].is_folder && i != tree.last) continue;
    mark_for_deletion(tree.entries[i]);
    CloseHandle(tree.entries[i].handle);
    tree.entries[i].handle = INVALID_HANDLE_VALUE;
  }
  std::free(tree.entries);
  return GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES ? tree_removal::removed : tree_removal::in_use;
}
