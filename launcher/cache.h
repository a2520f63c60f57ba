// Cached unpacking. When the build's unpack template names none of the per-run values
// ({PID}, {TIME}, {TIME_US}, {RANDOM}), it expands to the same path on every run: the
// application's cache root. Each build's files live in a folder under it named by the
// build's identity (fixed at build time from the block's bytes and the application's id),
// so two builds of one application run side by side and neither replaces files the other
// uses. What the launcher keeps there besides the application's files is described in
// payload/cache_format.h.
//
//   root\<identity>                      this build's folder, used by every run
//   root\<identity>.partial_<pid>_<n>    a first start's private sibling while it is
//                                        written, or a folder set aside to be removed
//
// A folder is used only when complete: at each start every entry of the record is checked
// to exist with its size, each folder of the record listed once, no link followed (no
// contents are read, but in another session of the system: see below). What is missing or resized is written again by one start at a
// time (the lock file), under private names, and moved into place only once the whole
// block is verified. A folder whose record is gone (a temp cleaner) or that holds a link
// where an entry's folder or file should be is set aside and filled anew (one without
// its record that another instance runs from is mended in place instead, the record made
// anew from the walk of the block); a folder
// without a valid record of this application, a link in place of the folder, or a folder
// someone else owns is refused and never followed, renamed or deleted.
//
// A first start writes its marker into a new private sibling, holds it, unpacks into it
// (no file flushed: the system writes them to the disk at its own pace), writes the
// record last, flushed, and renames the sibling into place through the handle it holds.
// The record names the session of the system the files were written in (its boot time):
// until the system restarts, every byte written is in the system's cache or on the disk,
// so later starts of that session compare only sizes. A start in another session (after a
// crash or a power loss, which may leave a file of the right size holding zeros) reads
// every file once and compares it with the record's hash before it uses the folder;
// what differs is repaired, and a folder found whole in a session that began after it was
// written is marked as on the disk (session 0), never checked so again. A file that cannot
// be read (a program holds it without sharing it) is vouched for by nobody: the record
// keeps naming its old session, repaired or not, and the next start reads it back again.
// Without a session of its own (the boot time unreadable) a start flushes what it read
// back whole, as a fill flushes, and then marks the record as on the disk. That handle may
// rename the folder, which no other run's hold allows: it is let go, and the folder held
// again as every run holds it. A run that loses that race removes its own sibling and
// takes the winner's folder after the same checks.
//
// Every run holds its folder open without delete sharing for as long as it (its child, the
// helpers that inherit the handle) lives, so the folder cannot be renamed or removed under
// it. A start removes, under the same root, only what is provably its own application's:
// siblings whose marker names the application's id, and other builds' folders whose record
// does, in both cases only when nobody holds them (the rename aside fails then).
//
// One file per step, in the order a start meets them: cache_1_open.cpp (the root, the hold,
// the plan), cache_2_check.cpp (the check by name), cache_3_readback.cpp (the read-back in
// another session), cache_4_fill.cpp (the record and the marker), cache_5_repair.cpp (the
// repair and its lock), cache_6_sweep.cpp; what they share is launcher/cache_internal.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/cache_record.h"
#include "payload/cache_format.h"

// What the parent does with this build's folder.
enum class cache_plan { use, repair, fill };

// Parent, before anything is written. Makes sure the root exists (new ones private) and
// is no link and the user's; with `user_level`, the root is the user's level below a
// folder that all users share, which must be a folder and no link, whoever owns it (made
// when missing, its rights inherited from above). Then looks at `folder` and holds it
// (published as unpack_sign): missing means fill; complete means use; files missing or
// resized mean repair, with the repair lock held and a fresh private folder made for it.
// A folder whose record is missing, or that holds a link where an entry's folder or file
// should be, is set aside first (and removed unless a link is inside), then: fill; one
// whose record is missing while others hold it: repair, the record made anew from the
// walk. A link, a folder without a valid record of `app_id`, or something the user does
// not own is refused (kFormatCacheRefused, exit code 2); a folder that cannot be held or
// set aside for another reason (another program keeps it open, an instance runs from a
// folder with a link inside) ends with kFormatCacheOpenFailed or kFormatCacheAsideFailed
// and the system's text.
cache_plan open_cache(const wchar_t* root, bool user_level, const wchar_t* folder, const wchar_t* app_id);

// After a fill whose sibling took the folder's name: holds the folder as open_cache holds
// one it uses, without looking at its files again (only a start of this build puts a
// folder at that name, and only whole). False when the name no longer holds this user's
// folder (another build's sweep took it away meanwhile, say): then open_cache looks.
bool hold_filled_cache(const wchar_t* folder);
// During the walk of a fill or a repair: whether the entry at `index` must be written (a
// fill writes all and notes each for the record). In a repair an entry that differs
// from the record refuses the folder.
bool cache_wants_entry(size_t index, const wchar_t* name, uint64_t size);
// Where a wanted entry is written: unchanged for a fill; for a repair, its private name.
void cache_entry_target(size_t index, wchar_t* path, size_t capacity);
// After the walk: the number of entries walked must be the record's (repair); a repair
// that makes the record anew takes the walk's.
void cache_check_walk_end(const wchar_t* folder, size_t entries);
// A repair, after the whole block is verified: moves every file written into place (and
// a record made anew, last) and lets the next repairer in. "Error, couldn't unpack file
// to target path." when one cannot be moved.
void finish_cache_repair();
// During the walk of a fill or a repair, after each entry (written or not): notes it for
// the record, with the hash of its bytes.
void cache_note_entry(const wchar_t* name, uint64_t size, uint64_t hash);
// Whether a fill or a repair must flush what it writes before the record: only when the
// system's session cannot be told, so that a record of session 0 is true.
bool cache_flushes_files();
// For the unit tests: what stands for the system's boot time from here on (0: it cannot be
// read), in place of the one the system reports; -1 asks the system again.
void set_cache_session_for_tests(int64_t boot);
// A fill: the marker, written first into the new sibling (flushed).
void write_cache_marker(const wchar_t* fill_directory);
// After a fill's walk: writes the record into `fill_directory` (flushed to the disk).
// "Error, couldn't unpack file to target path." when it cannot be written.
void write_cache_record(const wchar_t* fill_directory);

// Removes, under `root`, siblings of dead first starts and folders of other builds of
// the application `app_id` that nobody holds. Never this build's folder, never a link,
// never what the user does not own, never a tree with a link inside. Cannot end the
// process: it runs while the child runs.
void sweep_cache_root(const wchar_t* root, const wchar_t* identity, const wchar_t* app_id);

// The strict forms of the names under a cache root, exposed for the unit tests (the
// record's reader is launcher/cache_record.h).
bool is_cache_identity_name(const wchar_t* name);  // 32 lower-case hexadecimal digits
// "<identity>.partial_<pid>_<n>", pid and n decimal; the pid goes to `pid`.
bool is_cache_partial_name(const wchar_t* name, uint32_t* pid);
