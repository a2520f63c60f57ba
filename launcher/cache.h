// Cached unpacking. When the build's unpack template names none of the per-run values
// ({PID}, {TIME}, {TIME_US}, {RANDOM}), it expands to the same path on every run: the
// application's cache root. Each build's files live in a folder under it named by the
// block's identity (fixed at build time from the block's bytes), so two builds of one
// application run side by side and neither replaces files the other uses.
//
//   root\<identity>                      this build's folder, used by every run
//   root\<identity>\.onefile-cache       its record, written last: every entry with its size
//   root\<identity>.partial_<pid>_<n>    a first start's private sibling while it is written
//
// A folder is used only when complete: at each start every entry of the record is checked
// to exist with its size (no contents are read); anything missing or resized is written
// again in place. A first start unpacks into its sibling, flushes the files to the disk,
// writes the record, and renames the sibling into place in one step; a run that loses
// that race to another first start removes its own sibling and uses the winner's folder
// after the same check. Nothing here follows, renames or deletes a link, a junction, or a
// folder that this scheme did not make: those are refused.
//
// Every run holds its folder open without delete sharing for as long as it (its child, the
// helpers that inherit the handle) lives, so the folder cannot be renamed or removed under
// it; a start removes, under the same root, abandoned siblings of dead first starts and
// the folders of other builds that no running instance holds.
#pragma once

#include <cstddef>
#include <cstdint>

// The record's name inside a folder. An entry of that name cannot be cached.
inline constexpr wchar_t kCacheRecordName[] = L".onefile-cache";

// What the parent does with this build's folder.
enum class cache_plan { use, repair, fill };

// Parent, before anything is written. Makes sure the root exists (new ones private) and
// is no link, then looks at `folder`: missing means fill, complete means use, a folder with
// a valid record but files missing or resized means repair. A link, a folder without a
// valid record, or something the user does not own is refused (kFormatCacheRefused,
// exit code 2).
cache_plan open_cache(const wchar_t* root, const wchar_t* folder);

// During the walk of a fill or a repair: whether the entry at `index` must be written (a
// fill writes all and notes each for the record). In a repair an entry that differs
// from the record refuses the folder.
bool cache_wants_entry(size_t index, const wchar_t* name, uint64_t size);
// After the walk: the number of entries walked must be the record's (repair).
void cache_check_walk_end(const wchar_t* folder, size_t entries);
// After a fill's walk: writes the record into `fill_directory` (flushed to the disk).
// "Error, couldn't unpack file to target path." when it cannot be written.
void write_cache_record(const wchar_t* fill_directory);

// Removes, under `root`, siblings of dead first starts and folders of other builds that
// nobody holds. Never this build's folder, never a link, never what the user does not own.
void sweep_cache_root(const wchar_t* root, const wchar_t* identity);
