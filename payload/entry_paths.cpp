#include "payload/entry_paths.h"

#include <cstdlib>
#include <cstring>

#include "payload/case_fold.h"

namespace {

constexpr char16_t kSeparator = u'\\';

// FNV-1a over the units of a prefix; `step` extends it by one unit.
constexpr uint32_t kHashStart = 2166136261u;
uint32_t step(uint32_t hash, char16_t unit) {
  hash = (hash ^ (unit & 0xFF)) * 16777619u;
  return (hash ^ (unit >> 8)) * 16777619u;
}

}  // namespace

entry_path_set::~entry_path_set() { clear(); }

void entry_path_set::clear() {
  std::free(keys_);
  std::free(slots_);
  keys_ = nullptr;
  slots_ = nullptr;
  keys_size_ = keys_capacity_ = slot_count_ = slots_used_ = 0;
}

const entry_path_set::slot* entry_path_set::find(size_t key_offset, size_t key_length, uint32_t hash) const {
  if (slot_count_ == 0) return nullptr;
  for (size_t i = hash & (slot_count_ - 1);; i = (i + 1) & (slot_count_ - 1)) {
    const slot& s = slots_[i];
    if (s.key_length == 0) return nullptr;
    if (s.hash == hash && s.key_length == key_length &&
        std::memcmp(keys_ + s.key_offset, keys_ + key_offset, key_length * sizeof(char16_t)) == 0) {
      return &s;
    }
  }
}

void entry_path_set::insert(size_t key_offset, size_t key_length, uint32_t hash, size_t entry, bool folder) {
  size_t i = hash & (slot_count_ - 1);
  while (slots_[i].key_length != 0) i = (i + 1) & (slot_count_ - 1);
  slots_[i] = {key_offset, key_length, entry, hash, folder};
  ++slots_used_;
}

// Room for `keys` more units of names and `slots` more table entries, the table kept at
// most half full.
bool entry_path_set::make_room(size_t keys, size_t slots) {
  if (keys_capacity_ - keys_size_ < keys) {
    size_t capacity = keys_capacity_ == 0 ? 4096 : keys_capacity_;
    while (capacity - keys_size_ < keys) {
      if (capacity > SIZE_MAX / 2 / sizeof(char16_t)) return false;
      capacity *= 2;
    }
    auto* grown = static_cast<char16_t*>(std::realloc(keys_, capacity * sizeof(char16_t)));
    if (grown == nullptr) return false;
    keys_ = grown;
    keys_capacity_ = capacity;
  }
  if (slots_used_ + slots > slot_count_ / 2) {
    size_t count = slot_count_ == 0 ? 64 : slot_count_;
    while (slots_used_ + slots > count / 2) {
      if (count > SIZE_MAX / 2 / sizeof(slot)) return false;
      count *= 2;
    }
    auto* table = static_cast<slot*>(std::calloc(count, sizeof(slot)));
    if (table == nullptr) return false;
    slot* old = slots_;
    size_t old_count = slot_count_;
    slots_ = table;
    slot_count_ = count;
    slots_used_ = 0;
    for (size_t i = 0; i < old_count; ++i) {
      if (old[i].key_length != 0) insert(old[i].key_offset, old[i].key_length, old[i].hash, old[i].entry, old[i].folder);
    }
    std::free(old);
  }
  return true;
}

entry_path_set::outcome entry_path_set::add(const char16_t* name, size_t length, size_t index, size_t* earlier) {
  size_t folders = 0;
  for (size_t i = 0; i < length; ++i) folders += name[i] == kSeparator;
  if (length == 0) return outcome::added;  // no name takes no path; the rule refuses it anyway
  if (!make_room(length, folders + 1)) return outcome::no_memory;

  // The folded name goes where it will stay if it is recorded; its folders are its
  // prefixes up to each separator.
  size_t at = keys_size_;
  char16_t* key = keys_ + at;
  for (size_t i = 0; i < length; ++i) key[i] = fold_unit(name[i]);

  uint32_t hash = kHashStart;
  for (size_t i = 0; i < length; ++i) {
    if (key[i] == kSeparator && i > 0) {
      const slot* s = find(at, i, hash);
      if (s != nullptr && !s->folder) {
        *earlier = s->entry;  // a file stands where this entry needs a folder
        return outcome::collides;
      }
    }
    hash = step(hash, key[i]);
  }
  const uint32_t full_hash = hash;
  if (const slot* s = find(at, length, full_hash)) {
    *earlier = s->entry;  // the same file, or a folder of that name
    return outcome::collides;
  }

  keys_size_ += length;
  insert(at, length, full_hash, index, false);
  hash = kHashStart;
  for (size_t i = 0; i < length; ++i) {
    if (key[i] == kSeparator && i > 0 && find(at, i, hash) == nullptr) insert(at, i, hash, index, true);
    hash = step(hash, key[i]);
  }
  return outcome::added;
}
