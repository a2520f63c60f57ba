// Removing the unpack directories that dead runs left behind (a parent ended the hard way,
// a crash, a power cut).
//
// How a run shows that it is alive: from the moment its parent creates the directory,
// the parent holds the directory itself open for listing through an inheritable handle
// (hold_directory), which its child inherits, and so does every helper program that the
// application starts with handle inheritance. Any process holding the directory open for
// listing keeps it alive, whatever the process ids say. A directory that nobody holds
// counts as alive still while a process with the id in its name exists: that covers a
// directory made by an older launcher (no sign at all) and the instant between a run's
// creating its directory and opening its sign. Only a directory that is neither held nor
// named after a running process is dead.
//
// What is swept: directories, not links, directly in the temporary folder, named exactly
// as the launcher names them (onefile_<digits>_<6 digits>_<11 base64url characters>),
// owned by the current user. Links and junctions are never followed nor removed. What
// cannot be removed whole (a file held open) is left for a later run, silently.
#pragma once

#include <cstdint>

// Whether `name` has the exact form of an unpack directory's name; the process id in it
// goes to `pid`.
bool parse_run_directory_name(const wchar_t* name, uint32_t* pid);

// Parent role: removes the dead runs' directories beside this run's own (never that one).
void sweep_dead_runs(const wchar_t* own_unpack_directory);
