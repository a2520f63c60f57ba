/*
 * Runs every name in the shared case table through check_entry_name and compares both the fault
 * and its offset. It also checks the total length limit, and that '\' inside a single component is
 * a fault of its own.
 */
#include "payload/entry_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "payload/entry_name_cases.h"
#include "payload/format.h"

namespace {

size_t length_of(const char16_t* name) {
  size_t n = 0;
  while (name[n] != 0) ++n;
  return n;
}

// The name for a failure message, non-ASCII units as \uXXXX.
std::string shown(const char16_t* name) {
  std::string out;
  for (size_t i = 0; name[i] != 0; ++i) {
    if (name[i] >= 0x20 && name[i] < 0x7F) {
      out += static_cast<char>(name[i]);
    } else {
      char escape[8];
      // Eight bytes hold the backslash, the 'u', four hex digits and the terminator.
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(name[i]));
      out += escape;
    }
  }
  return out;
}

TEST(EntryName, OneRuleForEveryName) {
  for (const entry_name_case& c : kEntryNameCases) {
    entry_name_verdict verdict = check_entry_name(c.name, length_of(c.name));
    EXPECT_EQ(static_cast<int>(verdict.fault), static_cast<int>(c.fault)) << shown(c.name);
    EXPECT_EQ(verdict.at, c.at) << shown(c.name);
  }
}

TEST(EntryName, LengthIsCountedWithTheTerminator) {
  std::u16string name(kEntryNameCapacity - 1, u'a');
  // Separators at 200, 401, 602 and so on keep each component at most 200 units, under the 255
  // limit, so only the total length is tested.
  for (size_t i = 200; i < name.size(); i += 201) name[i] = u'\\';  // components Windows takes
  EXPECT_EQ(check_entry_name(name.data(), name.size()).fault, entry_name_fault::none);
  // The name now has kEntryNameCapacity units, which leaves no room for the terminator.
  name += u'a';
  EXPECT_EQ(check_entry_name(name.data(), name.size()).fault, entry_name_fault::too_long);
}

TEST(EntryName, ComponentsKeepTheirSeparatorFault) {
  const char16_t component[] = u"a\\b";
  EXPECT_EQ(check_name_component(component, 3).fault, entry_name_fault::separator_in_name);
}

}  // namespace
