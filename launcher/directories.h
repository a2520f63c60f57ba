// Creating the directories that payload entries need, remembering the ones known to exist
// so that many entries of one directory cost one CreateDirectoryW between them.
#pragma once

// True when the directory exists afterwards. The first call seeds the known list with the
// home directory ("{HOME}"; a failure to expand it ends the process).
bool ensure_directory(const wchar_t* path);
// Adds a directory this run made itself to the known list (see ensure_directory). When it
// is the first entry, the home directory is never looked up: the climbs of the entries
// below it stop at it.
void remember_directory(const wchar_t* path);
// True when the path's parent directory exists afterwards (or the path has no parent
// part); creates missing ancestors first.
bool ensure_parent_directories(const wchar_t* path);
