/*
 * Turns the shared payload name checks into messages and keeps the builder's side of the
 * launcher's collision set. component_problem and entry_name_problem run the payload checker, and
 * problem_of passes its verdict and the offending unit to explain, which picks the words for each
 * fault. fold_case maps each UTF-16 unit with the payload's fold_unit. name_collisions pairs the
 * launcher's entry_path_set with a list of names, so that a collision can be reported by the
 * earlier name.
 */
#include "builder/pack/names.h"

#include <cstdio>
#include <new>

#include "payload/case_fold.h"
#include "payload/entry_name.h"
#include "payload/format.h"

namespace onefile {
namespace {

std::string describe_unit(char16_t c) {
  char buffer[32];
  // Printable ASCII is shown quoted; anything else, control and surrogate units included, is shown
  // as a four-digit hex code such as U+0009.
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(buffer, sizeof buffer, "'%c'", static_cast<char>(c));
  } else {
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  }
  return buffer;
}

// The words for a fault of the shared rule; `unit` is the offending unit for a
// character fault.
std::string explain(entry_name_fault fault, char16_t unit, size_t length) {
  switch (fault) {
    case entry_name_fault::none:
      return {};
    case entry_name_fault::too_long:
      // The reported limit is the capacity less one unit for the terminator.
      return "name is " + std::to_string(length) + " UTF-16 units long, more than the " +
             std::to_string(kEntryNameCapacity - 1) + " the launcher takes";
    case entry_name_fault::component_too_long:
      return "a file or folder name longer than " + std::to_string(kNameComponentCapacity) +
             " UTF-16 units, which Windows does not take";
    case entry_name_fault::empty_component:
      return "empty path component";
    case entry_name_fault::dot_component:
      return "'.' and '..' cannot be names";
    case entry_name_fault::control_character:
      return "control character " + describe_unit(unit) + " is not allowed in Windows file names";
    case entry_name_fault::separator_in_name:
      return "'\\' is a folder separator on Windows and cannot be part of a name";
    case entry_name_fault::forbidden_character:
      return "character " + describe_unit(unit) + " is not allowed in Windows file names";
    case entry_name_fault::unpaired_surrogate:
      return "unpaired surrogate " + describe_unit(unit);
    case entry_name_fault::trailing_dot_or_space:
      return "Windows drops a dot or space at the end of a name";
    case entry_name_fault::device_name:
      return "reserved device name on Windows";
  }
  // Reached only for a fault value outside the listed cases.
  return "not a usable name";
}

std::string problem_of(entry_name_verdict verdict, std::u16string_view name) {
  // An index beyond the name, as for a fault with no offending unit, passes '\0'.
  return explain(verdict.fault, verdict.at < name.size() ? name[verdict.at] : u'\0', name.size());
}

}  // namespace

std::string component_problem(std::u16string_view component) {
  return problem_of(check_name_component(component.data(), component.size()), component);
}

std::string entry_name_problem(std::u16string_view name) {
  return problem_of(check_entry_name(name.data(), name.size()), name);
}

std::u16string fold_case(std::u16string_view name) {
  std::u16string out(name);
  // Surrogate units are folded one at a time, so the result keeps the name's length.
  for (char16_t& c : out) c = ::fold_unit(c);
  return out;
}



std::optional<std::u16string> name_collisions::add(std::u16string_view name) {
  size_t earlier = 0;
  // The index passed is names_.size(), so the earlier index the set reports is a position in
  // names_; appending on `added` keeps the two in step.
  switch (paths_.add(name.data(), name.size(), names_.size(), &earlier)) {
    case entry_path_set::outcome::added:
      names_.emplace_back(name);
      return std::nullopt;
    case entry_path_set::outcome::collides:
      return names_[earlier];
    case entry_path_set::outcome::no_memory:
      break;
  }
  // The set's no_memory outcome becomes bad_alloc, so running out of memory is never taken for a
  // free name.
  throw std::bad_alloc();
}

}  // namespace onefile
