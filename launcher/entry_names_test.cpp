/*
 * Checks that is_safe_entry_name agrees with the shared rule on every listed case, widening each
 * char16_t name unit by unit, and pins down the longest name it accepts.
 */
#include "launcher/entry_names.h"

#include <gtest/gtest.h>

#include <string>

#include "payload/entry_name_cases.h"

namespace {

// The launcher's wide names go through the shared rule unchanged.
TEST(EntryNames, TheLauncherAcceptsExactlyWhatTheSharedRuleDoes) {
  for (const entry_name_case& c : kEntryNameCases) {
    std::wstring name;
    for (const char16_t* p = c.name; *p != 0; ++p) name += static_cast<wchar_t>(*p);
    EXPECT_EQ(is_safe_entry_name(name.c_str()), c.fault == entry_name_fault::none) << name;
  }
  // 1023 units pass and one unit more fails, because the 1024th unit reaches the capacity check in
  // is_safe_entry_name.
  std::wstring longest(1023, L'a');
  for (size_t i = 200; i < longest.size(); i += 201) longest[i] = L'\\';  // levels Windows takes
  EXPECT_TRUE(is_safe_entry_name(longest.c_str()));
  longest += L'a';
  EXPECT_FALSE(is_safe_entry_name(longest.c_str()));
}

}  // namespace
