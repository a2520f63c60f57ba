// The paths a payload's entries take below the unpack folder, as Windows sees them: two
// entries whose names fold to the same (payload/case_fold.h), or a file where another
// entry needs a folder ("a" and "A\b"), would write one file over another, so both sides
// refuse the second. The builder packs by this set and the launcher unpacks by it.
//
// Plain code for both sides: malloc/realloc only, no exceptions; the names' storage grows
// with the entries (folded names once, their folders as prefixes of them).
#pragma once

#include <cstddef>
#include <cstdint>

class entry_path_set {
 public:
  entry_path_set() = default;
  ~entry_path_set();
  entry_path_set(const entry_path_set&) = delete;
  entry_path_set& operator=(const entry_path_set&) = delete;

  enum class outcome : unsigned char { added, collides, no_memory };

  // Records entry `index` under `name` (components joined by '\'), unless its path is taken:
  // then `*earlier` is the entry that took it (the first entry in a folder, when the new name
  // is that folder's name) and nothing is recorded.
  outcome add(const char16_t* name, size_t length, size_t index, size_t* earlier);

  // Forgets every name and frees the storage.
  void clear();

 private:
  struct slot {
    size_t key_offset;  // into keys_; the length 0 marks an empty slot
    size_t key_length;
    size_t entry;
    uint32_t hash;
    bool folder;
  };

  const slot* find(size_t key_offset, size_t key_length, uint32_t hash) const;
  void insert(size_t key_offset, size_t key_length, uint32_t hash, size_t entry, bool folder);
  bool make_room(size_t keys, size_t slots);

  char16_t* keys_ = nullptr;
  size_t keys_size_ = 0;
  size_t keys_capacity_ = 0;
  slot* slots_ = nullptr;
  size_t slot_count_ = 0;  // 0 or a power of two
  size_t slots_used_ = 0;
};
