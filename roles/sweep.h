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
//
// A build with a per-run template of its own names its directories as it likes, so a name
// proves nothing: each such directory gets a marker first of all (kRunMarkerName), which
// says that this launcher made it for that template and which process made it. The sweep
// of such a launch removes, in the folder its directories are made in, the dead runs whose
// marker names the same template, by the same rules of life as above.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr wchar_t kRunMarkerName[] = L".onefile-run";
// "OFRUN001", the creating process's id (u32), the template's length in UTF-16 units
// (u16) and its units; little-endian.
inline constexpr unsigned char kRunMarkerMagic[8] = {'O', 'F', 'R', 'U', 'N', '0', '0', '1'};
inline constexpr size_t kRunMarkerLimit = 8 + 4 + 2 + 2 * 32767;

// The marker's bytes into `out` (at least kRunMarkerLimit bytes); its length, 0 when the
// template is too long for it.
size_t format_run_marker(unsigned char* out, uint32_t pid, const wchar_t* path_template);
// Whether `data` is a marker written for `path_template`; the process id goes to `pid`.
bool parse_run_marker(const unsigned char* data, uint64_t length, const wchar_t* path_template, uint32_t* pid);

// Whether `name` has the exact form of an unpack directory's name; the process id in it
// goes to `pid`.
bool parse_run_directory_name(const wchar_t* name, uint32_t* pid);

// Parent role: removes the dead runs' directories beside this run's own (never that one):
// those named as the launcher names them and, with `marked_template`, those whose marker
// names that template.
void sweep_dead_runs(const wchar_t* own_unpack_directory, const wchar_t* marked_template = nullptr);
