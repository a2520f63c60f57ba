// The names an entry of a payload may have. The launcher joins each entry's name to its
// unpack folder as it is and trusts the builder to have refused everything Windows would
// refuse or misread; these checks are that refusal, shared by packing, verifying and
// extracting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "payload/case_fold.h"
#include "payload/entry_paths.h"

namespace onefile {

inline constexpr char16_t kSeparator = u'\\';

// Why `component` (one folder or file name, no separators) cannot name a file on
// Windows; empty when it can.
std::string component_problem(std::u16string_view component);

// Why `name` (components joined by '\') cannot be an entry name: its length with the
// terminator must fit the launcher's buffer and every component must pass
// component_problem (so it can be neither absolute nor climb out of the unpack folder).
std::string entry_name_problem(std::u16string_view name);

// `name` upper-cased unit by unit, the way Windows compares file names (payload/case_fold.h).
std::u16string fold_case(std::u16string_view name);

using ::fold_unit;

// Collects entry names and tells when one would land on the same Windows path as an
// earlier one, by the launcher's own set (payload/entry_paths.h): equal names once case is
// folded, or a file where another entry needs a folder ("a" and "A\b").
class name_collisions {
 public:
  // The earlier name `name` collides with, if any; otherwise `name` is recorded.
  std::optional<std::u16string> add(std::u16string_view name);

 private:
  entry_path_set paths_;
  std::vector<std::u16string> names_;
};

}  // namespace onefile
