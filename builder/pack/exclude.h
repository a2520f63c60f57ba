// `--exclude PATTERN`: files and folders of --dir left out of the payload, matched the way
// .gitignore matches them. A pattern with no separator but a trailing one matches a name
// at any depth; one with a separator before its end is anchored at --dir (a leading one
// only anchors). '/' and '\' both separate. '*' matches any run of characters but a
// separator, '?' one character; a level that is just '**' matches any number of levels
// ("**/x", "a/**/b"), and at the end everything inside ("a/**"). A trailing separator
// matches folders only. Letter case is ignored, as Windows compares names, so that both
// builders leave out the same files. A folder left out is not walked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace onefile {

class exclude_list {
 public:
  // Adds a pattern as given on the command line. Throws a usage error naming --exclude and
  // the pattern when it could never match an entry: empty, negated ('!', which this list
  // does not take), with an empty, '.' or '..' level, a character no name may hold
  // (< > : " | or a control character), or not valid UTF-8.
  void add(const std::string& pattern);

  bool empty() const { return patterns_.empty(); }

  // The first pattern that leaves out the entry `path` (relative to --dir, '\'
  // separators), a folder when `folder`; nullptr when none does. Counts the match.
  const std::string* match(std::u16string_view path, bool folder);

  // The pattern that leaves out `path` itself or one of the folders above it, as a file
  // (or a folder when `folder`); nullptr when none does. Counts no match.
  const std::string* match_with_folders(std::u16string_view path, bool folder) const;

  // The patterns that have matched nothing so far, in the order given.
  std::vector<std::string> unused() const;

 private:
  struct pattern {
    std::string given;
    std::vector<std::u16string> levels;  // folded; "**" stands for any number of levels
    bool anchored = false;
    bool folders_only = false;
    size_t matches = 0;
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The index of the first pattern that matches `path` itself, or kNone.
  size_t find(std::u16string_view path, bool folder) const;

  std::vector<pattern> patterns_;
};

}  // namespace onefile
