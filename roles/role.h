// Which instance this is. The parent (started by the user) unpacks, starts the child and
// cleans up; the child (started by the parent, found through the parent marker) hosts the
// main module. An instance of the same build that a process of a live run starts (a
// runtime's worker processes, a second window) hosts the main module from that run's
// folder, as the child does, without unpacking it again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

enum class role { parent, child, instance };

// The variable through which a `--main` run's parent tells the run's processes which
// build it unpacked (its build identity); run mode exports none.
inline constexpr char kBuildVariable[] = "VELTRA_ONEFILE_BUILD";

// Decided once, before anything else of the run. In the parent role the run-identity
// variables are removed and the parent marker is set to this process's id (see
// take_parent_role). The child and instance roles keep the environment they inherited.
role select_role();
// The parent role's environment: the run-identity variables and the build variable
// removed, the parent marker set to this process's id. For an instance that cannot join
// its run after all (its folder gone, the run ended meanwhile).
void take_parent_role();
// Instance role, once it holds the run's folder: whether the marked process is still the
// one the decision found (running, the same creation time). A run that ended before the
// hold may have had its folder deleted or half-deleted: the instance then unpacks its own.
bool marked_run_still_live();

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
//
// An instance is a process of a live run that is not the child: the kernel's records lead
// from it through its creator, and that one's creator, and so on, to the marked process,
// each of them running and created no later than the process it created (a recycled id
// fails that); the marked process runs this same executable file; and this executable is
// the build the run exported (an updater that replaced the file on disk and starts it
// again gets the new build's own folder, not the old one). Nothing of that can be handed
// on by accident: the marker and the build variable alone, which every process the run
// starts inherits (helpers that outlive the run too), prove nothing.
// The child, too, must be the build the run exported, when it exported one: an executable
// replaced on disk while its parent unpacked starts as the new build, which would host
// the old build's files; it is a parent of its own run instead, the old one waiting for it.
struct role_evidence {
  bool marker_valid = false;
  bool created_by_marked = false;               // the kernel's record: the marked process created this one
  bool descends_from_marked = false;            // a chain of live creators leads to it (descends_from)
  image_check check = image_check::unreadable;  // the marked process's executable
  bool same_build = false;                      // this build's identity is the one the run exported
  bool another_build = false;                   // the run exported a build identity, not this one's
};
role decide_role(const role_evidence& evidence);

// Whether the creators from `own` (this process's origin) lead to `ancestor`: each one
// running, looked at through `look` (look_at_process_origin), and created no later than
// the process it created; at most kMaxCreatorChain steps. The ancestor's origin goes to
// `found`.
inline constexpr int kMaxCreatorChain = 64;
using origin_look = bool (*)(uint32_t pid, process_origin* origin);
bool descends_from(uint32_t ancestor, const process_origin& own, origin_look look, process_origin* found);

// Strict parse of the parent marker: decimal digits only, within the signed 32-bit
// range. False for anything else (empty, signs, spaces, letters, overflow).
bool parse_parent_marker(const wchar_t* text, long* pid);
