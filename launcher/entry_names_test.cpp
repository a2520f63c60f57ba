#include "launcher/entry_names.h"

#include <gtest/gtest.h>

namespace {

TEST(EntryNames, WhatMayBeWrittenBelowTheUnpackDirectory) {
  struct {
    const wchar_t* name;
    bool safe;
  } cases[] = {
      {L"app.dll", true},
      {L"a\\b\\c.dat", true},
      {L"a/b.txt", true},  // '/' separates too; it stays inside
      {L"lib\\.hidden", true},
      {L"CONSOLE.txt", true},
      {L"COM0", true},
      {L"d\u00e9j\u00e0 vu.txt", true},
      {L"..", false},
      {L".", false},
      {L"a\\..\\..\\evil.dll", false},
      {L"a/../b", false},
      {L"..\\x", false},
      {L".. \\x", false},  // Windows drops the trailing space
      {L"x\\...", false},
      {L"name.", false},
      {L"name ", false},
      {L"\\windows\\x.dll", false},
      {L"/etc/x", false},
      {L"C:\\x.dll", false},
      {L"C:x.dll", false},
      {L"a\\b:stream", false},  // an alternate data stream
      {L"a\\\\b", false},       // an empty component
      {L"a\\", false},
      {L"", false},
      {L"NUL", false},
      {L"nul.txt", false},
      {L"x\\Com1.log", false},
      {L"LPT9", false},
      {L"aux\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_entry_name(c.name), c.safe) << c.name;
}

}  // namespace
