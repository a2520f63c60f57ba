// Which of the two instances this is. The parent (started by the user) unpacks, starts the
// child and cleans up; the child (started by the parent, found through the parent marker)
// hosts the main module.
#pragma once

#include <cstddef>

enum class role { parent, child };

// Decided once, before anything else of the run. In the parent role the run-identity
// variables are removed and the parent marker is set to this process's id.
role select_role();

// The launcher's own executable: as GetModuleFileNameW gives it (plain), or passed
// through resolve_final_path and shorten_directory_part (resolved). Cached.
const wchar_t* get_own_image_path(bool resolved);

// In place: the final path of the file the path names ("\\?\" and "\\?\UNC\" prefixes
// turned back into drive and network forms); unchanged when the file cannot be opened.
void resolve_final_path(wchar_t* path, size_t capacity);
// In place: the directory part in its short (8.3) form where the file system has one;
// the last component keeps its long form.
void shorten_directory_part(wchar_t* path, size_t capacity);

// What the look at the marked process's executable found.
enum class image_check { same, different, unreadable };

// The role decision itself. The child role belongs only to the process that the marked
// process created, while that process is alive and runs this same executable: the
// creator's id is the kernel's record of this process, which nothing the application
// does can hand on, unlike the marker in the environment that every process of the run
// inherits. So a process of the application that starts this executable again (an
// update, a restart) is a parent of its own run. A creator that cannot be looked at
// proves nothing: it may have ended, and its id may since belong to a helper of an
// earlier run that now starts this executable with that run's marker; such a launch is a
// launch of its own, as a direct start of the program would be.
role decide_role(bool marker_valid, bool created_by_marked_process, image_check check);

// Strict parse of the parent marker: decimal digits only, within the signed 32-bit
// range. False for anything else (empty, signs, spaces, letters, overflow).
bool parse_parent_marker(const wchar_t* text, long* pid);
