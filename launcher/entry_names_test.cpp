#include "launcher/entry_names.h"

#include <gtest/gtest.h>

#include "payload/entry_name_cases.h"

namespace {

// The launcher's wide names go through the shared rule unchanged.
TEST(EntryNames, TheLauncherAcceptsExactlyWhatTheSharedRuleDoes) {
  for (const entry_name_case& c : kEntryNameCases) {
    const wchar_t* name = reinterpret_cast<const wchar_t*>(c.name);  // 16-bit on Windows
    EXPECT_EQ(is_safe_entry_name(name), c.fault == entry_name_fault::none) << name;
  }
  std::wstring longest(1023, L'a');
  EXPECT_TRUE(is_safe_entry_name(longest.c_str()));
  longest += L'a';
  EXPECT_FALSE(is_safe_entry_name(longest.c_str()));
}

}  // namespace
