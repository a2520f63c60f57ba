/*
 * Matches paths under --dir against --exclude patterns, level by level. add normalises a pattern
 * once (separators to '\', a trailing one to folders_only, leading or inner ones to anchored, each
 * level case-folded) and refuses those that cannot match. find folds and splits the path, then
 * tries the patterns in the order added: anchored ones level by level through match_levels, the
 * rest by glob against the last level only. match counts hits for unused, and match_with_folders
 * also tries each folder above the path.
 */
#include "builder/pack/exclude.h"

#include "builder/base/error.h"
#include "builder/base/utf.h"
#include "builder/pack/names.h"

namespace onefile {
namespace {

constexpr char16_t kAnyLevels[] = u"**";

// Always returns at least one level: "" gives one empty level, and "a\\" gives "a" and "".
std::vector<std::u16string> split_levels(std::u16string_view path) {
  std::vector<std::u16string> levels;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(kSeparator, start);
    levels.emplace_back(path.substr(start, end == std::u16string_view::npos ? end : end - start));
    if (end == std::u16string_view::npos) return levels;
    start = end + 1;
  }
}

// '*' any run of characters, '?' one; both within one level, which is all `name` is.
bool glob(std::u16string_view pattern, std::u16string_view name) {
  // star and resume remember the last '*' seen and where in name it began; on a mismatch that '*'
  // swallows one more unit and matching restarts after it. For "*.pdb" against "app.pdb", '*'
  // grows over "app" until '.' lines up.
  size_t p = 0, n = 0;
  size_t star = std::u16string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      resume = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

bool match_levels(const std::vector<std::u16string>& pattern, size_t i, const std::vector<std::u16string>& path,
                  size_t j) {
  if (i == pattern.size()) return j == path.size();
  if (pattern[i] == kAnyLevels) {
    // At the end it stands for what is inside the folder before it, not for the folder.
    if (i + 1 == pattern.size()) return j < path.size();
    for (size_t k = j; k <= path.size(); ++k) {
      if (match_levels(pattern, i + 1, path, k)) return true;
    }
    return false;
  }
  return j < path.size() && glob(pattern[i], path[j]) && match_levels(pattern, i + 1, path, j + 1);
}

bool holds_impossible_character(std::u16string_view level) {
  for (char16_t c : level) {
    // '*' and '?' are not in this list because they are wildcards, and separators have already
    // been split off.
    if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|') return true;
  }
  return false;
}

}  // namespace

void exclude_list::add(const std::string& given) {
  auto refuse = [&](const std::string& why) { throw usage_error("--exclude " + why + ": " + printable(given)); };
  std::optional<std::u16string> text = utf8_to_utf16(given);
  if (!text) refuse("takes valid UTF-8");
  std::u16string rest = *text;
  if (!rest.empty() && rest[0] == u'!') refuse("takes no negated pattern ('!'): it names only what to leave out");
  for (char16_t& c : rest) {
    if (c == u'/') c = kSeparator;
  }
  pattern added;
  added.given = given;
  // Only one trailing separator is stripped; "a//" keeps one and is then refused for its empty
  // level.
  if (!rest.empty() && rest.back() == kSeparator) {
    added.folders_only = true;
    rest.pop_back();
  }
  if (!rest.empty() && rest[0] == kSeparator) {
    added.anchored = true;
    rest.erase(0, 1);
  }
  if (rest.empty()) refuse("needs a pattern of names under --dir");
  // Any remaining separator anchors too, so only single-level patterns stay unanchored, and find
  // compares those with the path's last level.
  added.anchored = added.anchored || rest.find(kSeparator) != std::u16string::npos;
  for (const std::u16string& level : split_levels(rest)) {
    if (level.empty() || level == u"." || level == u"..") {
      refuse("takes names under --dir, without empty, '.' or '..' levels");
    }
    if (holds_impossible_character(level)) {
      refuse("holds a character no name under --dir can have (< > : \" | or a control character)");
    }
    // Folded here so that find only has to fold the path.
    added.levels.push_back(fold_case(level));
  }
  patterns_.push_back(std::move(added));
}

size_t exclude_list::find(std::u16string_view path, bool folder) const {
  std::vector<std::u16string> levels = split_levels(fold_case(path));
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const pattern& p = patterns_[i];
    if (p.folders_only && !folder) continue;
    if (p.anchored ? match_levels(p.levels, 0, levels, 0) : glob(p.levels[0], levels.back())) return i;
  }
  return kNone;
}

const std::string* exclude_list::match(std::u16string_view path, bool folder) {
  size_t found = find(path, folder);
  if (found == kNone) return nullptr;
  // Only the first matching pattern is counted, so a later one that would also match can still be
  // listed by unused.
  ++patterns_[found].matches;
  return &patterns_[found].given;
}

const std::string* exclude_list::match_with_folders(std::u16string_view path, bool folder) const {
  for (;;) {
    size_t found = find(path, folder);
    if (found != kNone) return &patterns_[found].given;
    size_t cut = path.rfind(kSeparator);
    if (cut == std::u16string_view::npos) return nullptr;
    path = path.substr(0, cut);
    // Each parent is tested as a folder, so "tools/" catches "tools\\bin\\app.exe" at its "tools"
    // step, while a lone file named "tools" is not caught.
    folder = true;
  }
}

std::vector<std::string> exclude_list::unused() const {
  std::vector<std::string> out;
  for (const pattern& p : patterns_) {
    if (p.matches == 0) out.push_back(p.given);
  }
  return out;
}

}  // namespace onefile
