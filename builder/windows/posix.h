// The POSIX file and process calls the builder uses, for its Windows build
// (onefile-pack.exe). The build puts this header in front of every builder source
// (-include), so the same code runs on both systems.
//
// Paths are UTF-8, as on Linux, and reach Windows' wide-character calls converted: a
// name in any script works, whatever the code page. The C runtime's own stat() has no
// inode (every file would be "the same file") and its dirent names are in the ANSI code
// page, so `stat`, `DIR` and friends are renamed here to versions that give Windows'
// volume serial number and file index as device and inode, and UTF-8 names. A reparse
// point (symbolic link or junction) counts as a link: lstat() says S_IFLNK and O_NOFOLLOW
// refuses to open one (the open itself does not follow it, and the handle is checked).
// The *at() calls work on a path: the open folder's final path at the time of the call
// (where its handle leads then), and the name below it.
//
// A path that starts with \\?\ is passed to Windows unparsed, where '/' is no separator;
// the builder joins paths with '/', so inside such a path '/' becomes '\' (no Windows
// file name can hold a '/').
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __cplusplus
// <cstdio>, <cstdlib> and <cstring> #undef every standard function name (rename,
// getenv, strerror), and <string> and <iostream> include them: included here, before the
// names are redirected,
// their include guards keep them from taking the redirection back in the builder's
// sources. Otherwise rename() is the runtime's, which neither replaces its target nor
// takes names outside the ANSI code page.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

#ifndef O_BINARY
#define O_BINARY 0x8000
#endif
#define O_CLOEXEC 0
#define O_NOFOLLOW 0x10000000
#define O_DIRECTORY 0x20000000
#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#ifndef S_ISFIFO
#define S_ISFIFO(m) (((m) & S_IFMT) == _S_IFIFO)
#endif

#ifndef S_IWGRP
#define S_IWGRP 0020
#endif
#ifndef S_IWOTH
#define S_IWOTH 0002
#endif

// Windows has no user and group numbers in this sense: every file is the running user's,
// and the read-only attribute is what makes one unwritable.
typedef int uid_t;
typedef int gid_t;
inline uid_t geteuid() { return 1; }
inline gid_t getegid() { return 1; }

typedef uint64_t onefile_dev_t;
typedef uint64_t onefile_ino_t;
#define dev_t onefile_dev_t
#define ino_t onefile_ino_t

struct onefile_stat {
  dev_t st_dev;
  ino_t st_ino;
  unsigned st_mode;
  int64_t st_size;
  uid_t st_uid;
  gid_t st_gid;
};
#define stat onefile_stat
#define lstat onefile_lstat
#define fstat onefile_fstat
int onefile_stat(const char* path, struct onefile_stat* info);
int onefile_lstat(const char* path, struct onefile_stat* info);
int onefile_fstat(int fd, struct onefile_stat* info);

#define AT_SYMLINK_NOFOLLOW 0x100
#define fstatat onefile_fstatat
#define unlinkat onefile_unlinkat
int onefile_fstatat(int dir_fd, const char* name, struct onefile_stat* info, int flags);
int onefile_unlinkat(int dir_fd, const char* name, int flags);

#define open onefile_open
#define openat onefile_openat
#define mkdir onefile_mkdir
#define mkdirat onefile_mkdirat
#define rmdir onefile_rmdir
#define unlink onefile_unlink
#define rename onefile_rename
#define access onefile_access
#define realpath onefile_realpath
#define fchmod onefile_fchmod
#define mkostemp onefile_mkostemp
#define mkdtemp onefile_mkdtemp
// The mode is used only with O_CREAT, as POSIX has it.
int onefile_open(const char* path, int flags, int mode = 0);
int onefile_openat(int dir_fd, const char* name, int flags, int mode = 0);
int onefile_mkdir(const char* path, int mode);
int onefile_mkdirat(int dir_fd, const char* name, int mode);
int onefile_rmdir(const char* path);
int onefile_unlink(const char* path);
int onefile_rename(const char* from, const char* to);
int onefile_access(const char* path, int mode);
char* onefile_realpath(const char* path, char* resolved);
int onefile_fchmod(int fd, int mode);
int onefile_mkostemp(char* pattern, int flags);
char* onefile_mkdtemp(char* pattern);

// Folders, read with UTF-8 names.
struct onefile_dirent {
  char d_name[1024];
};
struct onefile_dir;
#define DIR onefile_dir
#define dirent onefile_dirent
#define opendir onefile_opendir
#define readdir onefile_readdir
#define closedir onefile_closedir
onefile_dir* onefile_opendir(const char* path);
onefile_dirent* onefile_readdir(onefile_dir* dir);
int onefile_closedir(onefile_dir* dir);

// Read-only mappings of whole files.
#define PROT_READ 1
#define MAP_PRIVATE 2
#define MAP_FAILED ((void*)-1)
#define mmap onefile_mmap
#define munmap onefile_munmap
void* onefile_mmap(void* address, size_t size, int protection, int flags, int fd, int64_t offset);
int onefile_munmap(void* address, size_t size);

// Writes at an offset and leaves the file position where it was.
#define pwrite onefile_pwrite
ssize_t onefile_pwrite(int fd, const void* data, size_t size, int64_t offset);

#define _SC_NPROCESSORS_ONLN 84
#define sysconf onefile_sysconf
long onefile_sysconf(int name);

// $TMPDIR stands for Windows' temporary folder when it is not set.
#define getenv onefile_getenv
char* onefile_getenv(const char* name);

// The runtime's text, and Linux's for the errors it has no text for (ELOOP).
#define strerror onefile_strerror
char* onefile_strerror(int error);

#ifdef __cplusplus
namespace std {
using ::onefile_getenv;
using ::onefile_rename;
using ::onefile_strerror;
}
#endif
