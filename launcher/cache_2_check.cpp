// The warm check: every entry of the folder's record looked at by name, never through a
// link, to tell a folder complete, incomplete (files to write again) or tainted.
#include <cstdlib>

#include "launcher/cache_internal.h"
#include "payload/case_fold.h"
#include "platform/wide_buffer.h"
#include "run/fail.h"
#include "run/messages.h"
#include "run/run_state.h"

namespace cache_internal {

folder_state look_at_entry(const wchar_t* folder, const wchar_t* name, uint64_t size) {
  static wide_buffer<kPathCapacity> path;
  path.assign_or_abort(folder);
  for (size_t start = 0;;) {
    size_t end = start;
    while (name[end] != L'\0' && name[end] != L'\\') ++end;
    path.append_or_abort(L'\\');
    for (size_t u = start; u < end; ++u) path.append_or_abort(name[u]);
    bool last = name[end] == L'\0';
    uint64_t found_size = 0;
    path_kind kind = kind_of_path(path.text, &found_size);
    if (kind == path_kind::link || (kind == path_kind::file && !last) || (kind == path_kind::directory && last)) {
      return folder_state::tainted;
    }
    if (kind == path_kind::missing || (last && found_size != size)) return folder_state::incomplete;
    if (last) return folder_state::complete;
    start = end + 1;
  }
}

}  // namespace cache_internal

using namespace cache_internal;

namespace {

// The check of a whole folder against its record looks at each entry, and at each folder
// above one, once by name, every folder before what is in it: what it finds is what
// look_at_entry would see entry by entry. (A look by name costs the process alone; a
// listing, under Wine, costs calls to its server too, and more than all the looks.)
// A name that is there in two spellings, as only a file system that tells case apart
// holds, shows in a listing alone, and only when the folder was written to after the fill:
// so a folder whose last write is not before the record's is listed as well. Its names
// are matched folded as Windows compares them. A node per entry and per folder above one.
constexpr uint32_t kNoEntry = 0xFFFFFFFFu;  // a folder's node
struct check_node {
  uint32_t parent;  // the folder node above; node 0 is the cache folder itself
  uint32_t path_start;  // the node's path below the cache folder: names[path_start, name_end)
  uint32_t name_start;  // its own name: names[name_start, name_end)
  uint32_t name_end;
  uint32_t entry;  // the record's index, or kNoEntry
  bool found;
  bool listed;  // seen in its folder's listing
};

struct check_tree {
  wchar_t* names = nullptr;
  check_node* nodes = nullptr;
  uint32_t node_count = 0;
  uint32_t* slots = nullptr;  // open addressing by (parent, folded name): node index + 1, 0 free
  size_t slot_mask = 0;

  ~check_tree() {
    std::free(names);
    std::free(nodes);
    std::free(slots);
  }

  static uint32_t hash(uint32_t parent, const wchar_t* name, size_t length) {
    uint32_t h = 2166136261u ^ parent * 0x9E3779B1u;
    for (size_t i = 0; i < length; ++i) h = (h ^ fold_unit(static_cast<char16_t>(name[i]))) * 16777619u;
    return h;
  }

  bool same_name(const check_node& node, const wchar_t* name, size_t length) const {
    if (node.name_end - node.name_start != length) return false;
    for (size_t i = 0; i < length; ++i) {
      if (fold_unit(static_cast<char16_t>(names[node.name_start + i])) != fold_unit(static_cast<char16_t>(name[i]))) {
        return false;
      }
    }
    return true;
  }

  // The slot of (parent, name): the node there, or the free slot where it would go.
  uint32_t* slot(uint32_t parent, const wchar_t* name, size_t length) {
    for (size_t at = hash(parent, name, length) & slot_mask;; at = (at + 1) & slot_mask) {
      uint32_t* s = slots + at;
      if (*s == 0 || (nodes[*s - 1].parent == parent && same_name(nodes[*s - 1], name, length))) return s;
    }
  }

  // The record's entries and the folders above them. False when the record names one
  // path as a file and as a folder, or one file twice in two spellings.
  bool build() {
    size_t units = 0;
    size_t levels = 1;
    for (uint32_t i = 0; i < plan.recorded_count; ++i) {
      units += plan.recorded[i].units;
      for (size_t u = 0; u < plan.recorded[i].units; ++u) levels += read_le(plan.recorded[i].name + 2 * u, 2) == L'\\';
      ++levels;
    }
    size_t slot_count = 16;
    while (slot_count < 2 * levels) slot_count *= 2;
    names = static_cast<wchar_t*>(std::malloc((units + 1) * sizeof(wchar_t)));
    nodes = static_cast<check_node*>(std::malloc(levels * sizeof(check_node)));
    slots = static_cast<uint32_t*>(std::calloc(slot_count, sizeof(uint32_t)));
    if (names == nullptr || nodes == nullptr || slots == nullptr) fail_with_message(kMessageNoMemory);
    slot_mask = slot_count - 1;
    nodes[node_count++] = check_node{0, 0, 0, 0, kNoEntry, true, false};
    uint32_t at = 0;
    for (uint32_t i = 0; i < plan.recorded_count; ++i) {
      const cache_record_entry& r = plan.recorded[i];
      uint32_t start = at;
      for (size_t u = 0; u < r.units; ++u) names[at++] = static_cast<wchar_t>(read_le(r.name + 2 * u, 2));
      uint32_t parent = 0;
      for (uint32_t level = start; level < at;) {
        uint32_t end = level;
        while (end < at && names[end] != L'\\') ++end;
        bool last = end == at;
        uint32_t* s = slot(parent, names + level, end - level);
        if (*s == 0) {
          nodes[node_count] = check_node{parent, start, level, end, last ? i : kNoEntry, false, false};
          *s = ++node_count;
        } else if (last || nodes[*s - 1].entry != kNoEntry) {
          return false;
        }
        parent = *s - 1;
        level = end + 1;
      }
    }
    return true;
  }

  // The path of node `index` below `folder` into `path`.
  void path_of(wide_buffer<kPathCapacity>& path, const wchar_t* folder, uint32_t index) const {
    path.assign_or_abort(folder);
    if (index == 0) return;
    path.append_or_abort(L'\\');
    for (uint32_t u = nodes[index].path_start; u < nodes[index].name_end; ++u) path.append_or_abort(names[u]);
  }

  // Lists the folder of node `index`: false when one of the record's names shows there
  // twice, in two spellings.
  bool listed_once(const wchar_t* folder, uint32_t index) {
    static wide_buffer<kPathCapacity> pattern;
    static directory_entry found;
    path_of(pattern, folder, index);
    pattern.append_or_abort(L'\\');
    pattern.append_or_abort(L'*');
    native_handle search = find_first_entry(pattern.text, &found);
    if (search == nullptr) return true;  // gone or unreadable since its look: nothing seen twice
    bool twice = false;
    do {
      uint32_t s = *slot(index, found.name, wide_length(found.name));
      if (s == 0) continue;  // not the record's: the application's own, or the launcher's
      twice = nodes[s - 1].listed;
      nodes[s - 1].listed = true;
    } while (!twice && find_next_entry(search, &found));
    close_search(search);
    return !twice;
  }

  // Looks at every node, each folder before what is in it (build makes the nodes in that
  // order); false when the folder is tainted. Below a missing folder nothing is looked
  // at: all of it is missing.
  bool look(const wchar_t* folder) {
    static wide_buffer<kPathCapacity> path;
    path_below(path, folder, kCacheRecordName);
    // Its time unread, every folder is listed.
    int64_t recorded = INT64_MIN;
    if (kind_of_path(path.text, nullptr, &recorded) != path_kind::file) recorded = INT64_MIN;
    int64_t written = 0;
    if (kind_of_path(folder, nullptr, &written) != path_kind::directory) return false;
    if (written >= recorded && !listed_once(folder, 0)) return false;
    for (uint32_t n = 1; n < node_count; ++n) {
      check_node& node = nodes[n];
      if (!nodes[node.parent].found) continue;
      path_of(path, folder, n);
      uint64_t size = 0;
      path_kind kind = kind_of_path(path.text, &size, &written);
      bool folder_expected = node.entry == kNoEntry;
      // A link at any level, or a file where a folder should be or the reverse.
      if (kind == path_kind::link || (kind == path_kind::file && folder_expected) ||
          (kind == path_kind::directory && !folder_expected)) {
        return false;
      }
      // Missing, or resized: written again.
      node.found = kind != path_kind::missing && (folder_expected || size == plan.recorded[node.entry].size);
      if (node.found && folder_expected && written >= recorded && !listed_once(folder, n)) return false;
    }
    return true;
  }
};

}  // namespace

namespace cache_internal {

folder_state check_entries(const wchar_t* folder) {
  check_tree tree;
  if (!tree.build() || !tree.look(folder)) return folder_state::tainted;
  folder_state state = folder_state::complete;
  for (uint32_t n = 1; n < tree.node_count; ++n) {
    const check_node& node = tree.nodes[n];
    if (node.entry == kNoEntry) continue;
    plan.recorded[node.entry].missing = !node.found;
    if (!node.found) state = folder_state::incomplete;
  }
  return state;
}

}  // namespace cache_internal
