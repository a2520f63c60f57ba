// The launcher's view of Windows and the C runtime: plain functions named after what
// they do. Only platform/*.cpp include <windows.h>; callers see void* handles and
// integer codes.
#pragma once

#include <cstddef>
#include <cstdint>

using native_handle = void*;

// ---- this process and its C runtime (runtime.cpp) -------------------------------------

// The runtime's abnormal termination: nothing printed, nothing flushed, no exit handlers.
// Uses the system's fast-fail (status 0xC0000409) where it exists, else exit code 3.
[[noreturn]] void abort_process();
// The runtime's exit: flushes buffered standard output, then ends with `code`.
[[noreturn]] void exit_process(int code);
// ExitProcess(code) from any thread: the way the console handler ends the launch with
// the code it chose, whatever the main thread is doing.
[[noreturn]] void end_process_from_any_thread(uint32_t code);

// The system's English text for an error code, with trailing CR/LF removed and its
// inserts ("%1") left in (platform/system_text.h fills them); "" when the system has none.
// The text lives for the rest of the process.
const wchar_t* system_error_text(uint32_t code);
uint32_t last_error();
constexpr uint32_t kErrorFileNameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorDirectory = 267;  // ERROR_DIRECTORY: not a valid folder name

bool is_wide_digit(wchar_t c);                              // iswdigit
int compare_ignore_case(const wchar_t* a, const wchar_t* b);  // _wcsicmp, folds A-Z only
// The runtime's argv[0] for this process, or nullptr when it has none.
const wchar_t* runtime_argv0();
const wchar_t* own_command_line();  // GetCommandLineW

// The environment, which child processes inherit.
// Raw access by wide name; the launcher's own get_env/set_env/unset_env (environment.h)
// add the name rules on top. Returns the value length, 0 when unset or empty; a result
// >= capacity means the buffer was too small (the value was not copied).
uint32_t read_environment(const wchar_t* name, wchar_t* buffer, uint32_t capacity);
bool write_environment(const wchar_t* name, const wchar_t* value_or_null);

uint32_t current_process_id();

// ---- clocks (clock.cpp) ---------------------------------------------------------------

int64_t system_time_100ns();  // GetSystemTimeAsFileTime, 100 ns ticks since 1601 UTC
int64_t performance_counter();  // QueryPerformanceCounter; result not checked
// When the running system started, as system_time_100ns counts (what the kernel reports:
// Windows moves it with the clock when the clock is set; under Wine it is when the
// wineserver started). 0 when it cannot be had.
int64_t system_boot_time_100ns();

void sleep_ms(uint32_t milliseconds);

// ---- path forms (paths.cpp) -----------------------------------------------------------

constexpr size_t kMaxPath = 260;
// GetTempPathW: the length it reports (unchecked by callers).
uint32_t temp_directory(wchar_t* buffer, uint32_t capacity);

// GetFullPathNameW: length written, or the length needed when it does not fit, or 0.
uint32_t full_path_name(const wchar_t* path, wchar_t* buffer, uint32_t capacity);
// GetModuleFileNameW(no module): the launcher's own executable.
uint32_t own_module_file_name(wchar_t* buffer, uint32_t capacity);
// CreateFileW with no access rights, share all, OPEN_EXISTING, then
// GetFinalPathNameByHandleW (looked up at run time in Kernel32.dll) with flags 0.
// Returns the call's result (0 when the open, the lookup or the call fails).
uint32_t final_path_name(const wchar_t* path, wchar_t* buffer, uint32_t capacity);
// GetShortPathNameW; with a null buffer and 0 capacity, the length needed.
uint32_t short_path_name(const wchar_t* path, wchar_t* buffer, uint32_t capacity);

// ---- the shell (shell.cpp) ------------------------------------------------------------

// SHGetFolderPathW into a buffer of at least kMaxPath characters; true only on S_OK.
bool profile_folder(wchar_t* buffer);
bool local_app_data_folder(wchar_t* buffer);

// SHFileOperationW(FO_DELETE, FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI) on a
// double-NUL-terminated path list. Loads the shell library on first use.
void shell_delete(const wchar_t* double_nul_terminated_path);

// ---- files and folders (files.cpp) ----------------------------------------------------

// CreateDirectoryW; true when the directory exists afterwards (created, or
// ERROR_ALREADY_EXISTS).
bool create_directory(const wchar_t* path);
// CreateFileW(GENERIC_WRITE, FILE_SHARE_WRITE), new or replacing an existing file (as
// CREATE_ALWAYS). nullptr on failure, with last_error() telling why.
native_handle create_file_for_writing(const wchar_t* path);
// CreateFileW(GENERIC_READ, sharing reading and deletion) on an existing file, a link or
// reparse point at the path opened as itself, not followed. nullptr on failure.
native_handle open_file_for_reading(const wchar_t* path);
// ReadFile: the bytes read into `got` (0 at the end); false on failure.
bool read_file(native_handle file, void* data, uint32_t size, uint32_t* got);
// WriteFile; false on failure, with last_error() telling why.
bool write_file(native_handle file, const void* data, uint32_t size);
void close_handle(native_handle handle);
// GetFileAttributesW: whether the path names an existing directory.
bool is_directory(const wchar_t* path);

// Opens the directory itself (not a file in it) for listing with an inheritable handle: a
// sign, for as long as any process holds it, that the directory is in use. With
// `allow_removal` false the directory cannot be renamed or removed while it is held.
// Another launcher's look (directory_in_use) shares no listing for an instant: a sharing
// violation is tried again for a while. Null, with last_error() telling why, when it
// cannot be opened.
native_handle hold_directory(const wchar_t* path, bool allow_removal);
// Whether some process holds the directory open for listing (as hold_directory does):
// an open that refuses to share listing fails exactly then. True as well when the
// answer cannot be had (an access denied, say), so that nothing in doubt counts as free.
bool directory_in_use(const wchar_t* path);

// What a path names, without following a link at its end; the size for a file, and the
// last write time (as system_time_100ns counts) for a file or a directory.
enum class path_kind { missing, file, directory, link };
path_kind kind_of_path(const wchar_t* path, uint64_t* file_size, int64_t* written_100ns = nullptr);

// Opens the directory itself for listing, without following a link at its end, with an
// inheritable handle that shares reading and writing but not deletion: while it is open
// nobody can rename or remove the directory. With `may_rename` the handle can rename it
// (rename_held_directory). 0, or the system's code (kErrorFileNotFound when it is not
// there, kErrorSharingViolation while someone holds it without sharing).
uint32_t hold_directory_checked(const wchar_t* path, bool may_rename, native_handle* held);
// Whether the handle's object is a junction, link or other reparse point, or no
// directory (GetFileInformationByHandleEx). True when that cannot be read.
bool held_is_link_or_file(native_handle held);
// Renames the held directory to `to` (a full path) through its handle, never replacing
// anything there: 0, or the system's code (kErrorAlreadyExists when `to` exists).
uint32_t rename_held_directory(native_handle held, const wchar_t* to);
// MoveFileExW with MOVEFILE_REPLACE_EXISTING (a link at `to` is replaced, not followed):
// 0 or the system's code.
uint32_t move_file_replacing(const wchar_t* from, const wchar_t* to);
// Opens (creating it when missing) a file that nobody else may open meanwhile, as a
// lock; a link at the path is not followed. Null with the system's code
// (kErrorSharingViolation while another process holds it).
native_handle open_lock_file(const wchar_t* path, uint32_t* error);

// FlushFileBuffers: the file's data on the disk before the call returns.
bool flush_file(native_handle file);

// MoveFileExW without replacing: 0, or the system's code (ERROR_ALREADY_EXISTS when the
// target exists).
uint32_t rename_path(const wchar_t* from, const wchar_t* to);
// The whole file in a heap buffer (the caller frees it with std::free); null when it
// cannot be read or is larger than `limit`.
unsigned char* read_whole_file(const wchar_t* path, uint64_t limit, uint64_t* size);
// One directory's entries, found by a wildcard pattern; "." and ".." are passed over.
struct directory_entry {
  wchar_t name[kMaxPath];
  bool is_directory;
  bool is_link;  // a junction, symbolic link or other reparse point
  int64_t created_100ns;  // creation time, as system_time_100ns counts
  uint64_t size;  // a file's size
};
// FindFirstFileExW (basic information, large fetches); null when nothing matches (or the
// folder cannot be read).
native_handle find_first_entry(const wchar_t* pattern, directory_entry* entry);
// RemoveDirectoryW: removes the folder only when it is empty (and not a link's target).
bool remove_empty_directory(const wchar_t* path);
// FindNextFileW; false at the end.
bool find_next_entry(native_handle search, directory_entry* entry);
void close_search(native_handle search);

// ---- whole trees (trees.cpp) ----------------------------------------------------------

// Deletes the tree below and including path, depth first, without ever following a
// junction or symbolic link: those are removed as links. Returns false when a link inside
// could not be removed (a deletion that follows links must then not be attempted), or
// when its working buffer cannot be had. Safe on two threads at once (the sweep on the
// main thread, the console handler's deletion on its own): each call has its own buffer.
// With `last`, the file of that name directly in `path` goes after everything else: a
// deletion cut short (the process ended in the middle) leaves it, and so whatever it
// proves about the folder, for a later deletion.
bool remove_tree(const wchar_t* path, const wchar_t* last = nullptr);
// Deletes the tree below and including path only when none of it is in use: every file,
// link and folder is first opened for deletion sharing nothing (which Windows refuses
// while another process has the file open, and, through write access, while a program or
// library runs from it); only once all of them are held is anything deleted, through
// those handles. Links are removed as links, never followed. `removed` when the tree is
// gone afterwards (or was not there); `in_use` when something could not be held (nothing
// is deleted then) or is still there after the deletion. A process that ends in the
// middle leaves either nothing deleted or only entries that nobody was using.
enum class tree_removal { removed, in_use };
// With `last`, the file of that name directly in `path` goes after every other file, as
// remove_tree's `last` does.
tree_removal remove_tree_if_unused(const wchar_t* path, const wchar_t* last = nullptr);

// Whether the tree below `path` holds a junction, link or other reparse point, or could
// not be read in full (so that nothing in doubt is deleted). Never follows one.
bool tree_has_link(const wchar_t* path);

// ---- owners and private directories (security.cpp) ------------------------------------

// Creates a new directory that only the current user may access (a protected DACL with
// one inheritable full-access entry for the user's SID), owned by that user: the owner is
// set explicitly, since a token's default owner may be a group (an elevated administrator
// gets BUILTIN\Administrators on server defaults) and the owner checks compare with the
// user. Fails, with the system's code,
// when anything of that name exists already: directory, file, junction or link.
// Returns 0 on success, else the error code.
uint32_t create_private_directory(const wchar_t* path);
// The security descriptor create_private_directory gives the directory (process-wide
// storage); nullptr with the error code when it cannot be made.
void* private_directory_descriptor(uint32_t* error);

// Whether the file or directory's owner is the user this process runs as. False when
// either cannot be read.
bool owned_by_current_user(const wchar_t* path);

// Whether a security descriptor names the user this process runs as as its owner (what
// create_private_directory gives new directories, whatever the token's default owner).
bool descriptor_owned_by_current_user(void* descriptor);
// The user this process runs as, in a SID's string form ("S-1-5-21-...-1001"), as a name
// of that user's own. 0, or the system's code when the token cannot be read.
constexpr size_t kSidTextCapacity = 192;  // the longest SID's text and its terminator
uint32_t current_user_sid_text(wchar_t (&text)[kSidTextCapacity]);
// A SID's bytes (revision, count, 48-bit authority, 32-bit sub-authorities) in that form:
// the authority in decimal below 2^32, else as 0x and 12 hexadecimal digits. False when
// `length` does not hold what the count says or the revision is not 1.
bool format_sid_text(const unsigned char* sid, size_t length, wchar_t (&text)[kSidTextCapacity]);

// ---- flushes in the background (background_flush.cpp) ---------------------------------

// A written and closed file, opened again and flushed (FlushFileBuffers) on threads of
// their own (platform/background_flush.cpp), many at once, while the caller goes on.
// Without a thread or memory for it, flushed before the call returns.
void flush_in_background(const wchar_t* path);
// Waits until every file named to flush_in_background so far is on the disk: 0, or the
// system's code of the first that could not be opened or flushed (then forgotten).
uint32_t finish_background_flushes();

// ---- processes (processes.cpp) --------------------------------------------------------

// OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE), else with
// limited query rights and SYNCHRONIZE; nullptr when neither can be had.
native_handle open_process_for_query(uint32_t pid);
// K32GetModuleFileNameExW(process, no module), else QueryFullProcessImageNameW (the
// system's record, for a handle with limited rights or a process whose memory cannot be
// read): length, 0 on failure.
uint32_t process_image_name(native_handle process, wchar_t* buffer, uint32_t capacity);

// CreateProcessW(image, command line, inherit handles, this process's own priority class |
// CREATE_SUSPENDED, inherited environment, the three standard handles passed through
// STARTF_USESTDHANDLES; the way this process was asked to show its first window, when it
// was, passed on). `directory`: the working directory, or null for this process's.
// `no_console_window`: CREATE_NO_WINDOW, for a console program started by a process
// that has no console (it would get a console window of its own). Returns the process
// and its suspended main thread, or null handles with last_error() telling why.
struct started_process {
  native_handle process;
  native_handle thread;
};
started_process start_process_suspended(const wchar_t* image, wchar_t* command_line,
                                        const wchar_t* directory = nullptr, bool no_console_window = false);
// Runs `work` on a thread of its own that nobody waits for: it ends with the process,
// wherever it is. False when no thread can be had.
bool run_in_background(void (*work)());

// ResumeThread; false when the thread could not be resumed.
bool resume_thread(native_handle thread);
// Puts the process into a job object of this process that ends it when this process
// ends, however that happens (kill on job close); the processes it starts in turn leave
// that job silently (silent breakaway), so they are never ended by it. Around it, where
// the system nests jobs, a second job without limits keeps the process and everything
// started from it (but what asks to leave, CREATE_BREAKAWAY_FROM_JOB): the run's
// processes, for run_processes_alive. The job handles are not inheritable and stay open
// for the rest of this process. False, changing nothing, when the ending job cannot be
// made or the process cannot join it.
bool place_in_lifetime_job(native_handle process);
// How many processes of the run (the second job above) still run; each of them gets a
// handle of its own to `hold` (duplicated into it), so that the object stays open for as
// long as any of them lives. 0 when there is no such job.
uint32_t run_processes_alive(native_handle hold);
// WaitForSingleObject; true when the process has ended within the time.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
bool wait_for_process(native_handle process, uint32_t milliseconds);
// GetExitCodeProcess; false when it cannot be read. kStillActive while it runs.
bool process_exit_code(native_handle process, uint32_t* code);
constexpr uint32_t kStillActive = 259;  // STILL_ACTIVE
void terminate_process(native_handle process, uint32_t exit_code);
// Whether a process with this id exists now (an id that cannot be opened for lack of
// rights counts as existing).
bool process_is_running(uint32_t pid);
// Whether a process with this id exists now and was started no later than `time_100ns`
// (as system_time_100ns counts): a process started afterwards got a recycled id and is
// not the one that the id once named. In doubt (no rights to look), true.
bool process_running_since(uint32_t pid, int64_t time_100ns);
// The id of the process that created this one (the kernel's record, which no
// environment or command line can forge); 0 when it cannot be read.
uint32_t creator_process_id();
// What the kernel records of a process's origin: its creator's id and its creation time
// (as system_time_100ns counts). A process created later than the one it is said to have
// created holds a recycled id: it is not that creator.
struct process_origin {
  uint32_t creator;
  int64_t created_100ns;
};
// This process's origin (pid 0), or a running process's; false when the process has
// ended or cannot be looked at (then nothing it says can prove anything).
bool look_at_process_origin(uint32_t pid, process_origin* origin);
// A second handle to the same object, for another thread to own; nullptr on failure.
native_handle duplicate_handle(native_handle handle);

// ---- DLLs (libraries.cpp) -------------------------------------------------------------

void clear_dll_directory();  // SetDllDirectoryW(L""): no current directory in the search
void add_dll_directory(const wchar_t* path);  // result not checked
// LoadLibraryExW with LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | _USER_DIRS | _SYSTEM32.
native_handle load_library(const wchar_t* path);
// GetProcAddress. `void (*)()` converts to any function pointer type without a
// -Wcast-function-type warning.
using exported_function = void (*)();
exported_function find_export(native_handle module, const char* name);

// ---- console and windowed launchers (console.cpp) -------------------------------------

// puts(): the text and a line feed on standard output (text mode: "\r\n" reaches the handle).
void write_stdout_line(const char* text);
// fputs(text, stderr): standard error is unbuffered and in text mode. (No printf in the
// launcher: C++ on MinGW brings in a printf of its own, which costs the stub two pages.)
void write_stderr(const char* text);
// Standard error for a text that may hold any character (a path): the exact characters
// through WriteConsoleW when standard error is a console, else UTF-8 (a file or a pipe,
// where the runtime's "C" locale would lose every character it cannot convert). "\n"
// goes out as "\r\n" either way, as the text-mode stream writes it.
void write_stderr_wide(const wchar_t* text);

// Whether a console program this process starts would share its console (attached to
// one, or Wine's console of a Unix shell: platform/console_sharing.h).
bool has_console();

using console_control_handler = int (*)(uint32_t event);
// SetConsoleCtrlHandler(handler, TRUE); the handler runs on a system thread.
bool add_console_control_handler(console_control_handler handler);

// Whether this process's own image is a GUI-subsystem program (a windowed launcher: the
// builder sets the field in the header, the code is the same). Read from the mapped
// header, so it costs nothing.
bool own_image_is_windowed();
// Whether standard output (else standard error) is a file or a pipe, where a windowed
// launcher still writes its messages; false for a console, NUL, another device or no
// handle at all (a GUI program started from Explorer has none).
bool standard_stream_is_file_or_pipe(bool output);
// MessageBoxW(no owner, text, title, OK, error icon, in front), returning once it is
// dismissed. user32 is loaded at this first use, never at start: a console launcher's
// normal run does not pay for it. Returns at once when user32 cannot be had.
void show_message_box(const wchar_t* title, const wchar_t* text);
// A process without a console hears of log-off and shut-down only through window
// messages. Starts a thread of its own with a hidden top-level window (user32 loaded
// there, so the caller's start is not held up) that answers WM_QUERYENDSESSION with yes
// and, on WM_ENDSESSION for a session that does end, calls `handler(logoff)` on that
// thread before answering: Windows may end the process once the answer is given, so the
// handler does its cleanup there (and normally ends the process itself). False when the
// thread cannot be started.
using session_end_handler = void (*)(bool logoff);
bool watch_session_end(session_end_handler handler);

// ---- a slow first start's progress window (progress_window.cpp) -----------------------

// How far the work has come, in parts of kProgressWhole (more counts as the whole); any
// thread, any time, whether a window is up or not.
constexpr uint32_t kProgressWhole = 1000;
void set_progress_window_fraction(uint32_t parts);
// Shows a small window of the launcher's own, centred on the screen: titled `title` (which
// must live on), with the executable's icon (its icon group 1, when it has one) and a bar
// that follows set_progress_window_fraction. No buttons, no close box; a close request
// (Alt+F4, another program's) is ignored. The window is made and run on a thread of its
// own, which loads user32 only then. Only the first call can open it, and none after
// close_progress_window: false then, or when no thread can be had.
bool open_progress_window(const wchar_t* title);
// Takes the window down for good, from any thread: its thread is told to destroy it and
// end, and waited for up to kProgressCloseWaitMs, no longer, so that a window thread that
// hangs holds up the caller no longer than that. Returns at once when no window was opened.
// (Windows destroys the window in a moment. Wine without a window manager, as under Xvfb,
// waits 2 s for the manager to withdraw it before it is gone: the bound allows for that.)
constexpr uint32_t kProgressCloseWaitMs = 4000;
void close_progress_window();
