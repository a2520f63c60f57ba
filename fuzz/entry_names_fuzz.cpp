// Entry names and case folding: the rule, and the set of paths both sides refuse
// collisions by, against a plain reference built on std::set over folded names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz/utf16_fields.h"
#include "payload/case_fold.h"
#include "payload/entry_name.h"
#include "payload/entry_paths.h"

namespace {

std::u16string folded(const std::u16string& name) {
  std::u16string out = name;
  for (char16_t& c : out) {
    c = fold_unit(c);
    if (fold_unit(c) != c) abort();  // folding is done in one step
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Names as UTF-16LE units, separated by U+0000.
  std::vector<std::u16string> names = utf16_fields<std::u16string>(data, size);
  entry_path_set set;
  std::map<std::u16string, size_t> files, folders;  // folded path -> entry
  size_t index = 0;
  for (const std::u16string& name : names) {
    entry_name_verdict verdict = check_entry_name(name.data(), name.size());
    if (verdict.fault != entry_name_fault::none) {
      if (verdict.at > name.size()) abort();
      continue;  // neither side records a name the rule refuses
    }
    // A name the rule takes keeps its verdict folded: the fold makes no character the
    // rule refuses and moves no separator.
    std::u16string key = folded(name);
    if (check_entry_name(key.data(), key.size()).fault == entry_name_fault::forbidden_character) abort();

    // The reference: a file or folder there already, or a file where a folder is needed.
    bool expected_collision = files.count(key) || folders.count(key);
    size_t expected_earlier = files.count(key) ? files[key] : folders.count(key) ? folders[key] : 0;
    for (size_t at = key.find(u'\\'); !expected_collision && at != std::u16string::npos; at = key.find(u'\\', at + 1)) {
      if (files.count(key.substr(0, at))) {
        expected_collision = true;
        expected_earlier = files[key.substr(0, at)];
      }
    }
    size_t earlier = 0;
    entry_path_set::outcome outcome = set.add(name.data(), name.size(), index, &earlier);
    if (outcome == entry_path_set::outcome::no_memory) abort();
    if ((outcome == entry_path_set::outcome::collides) != expected_collision) abort();
    if (expected_collision) {
      if (earlier != expected_earlier) abort();
      continue;
    }
    files[key] = index;
    for (size_t at = key.find(u'\\'); at != std::u16string::npos; at = key.find(u'\\', at + 1)) {
      folders.emplace(key.substr(0, at), index);
    }
    ++index;
  }
  return 0;
}
