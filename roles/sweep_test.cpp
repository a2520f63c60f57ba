#include "roles/sweep.h"

#include <gtest/gtest.h>

namespace {

TEST(Sweep, OnlyTheExactFormOfAnUnpackDirectoryNameIsARun) {
  struct {
    const wchar_t* name;
    bool is_run;
    uint32_t pid;
  } cases[] = {
      {L"onefile_4242_083152_IQHFT9HQGrI", true, 4242},
      {L"onefile_0_000000_-_-_-_-_-_-", true, 0},
      {L"onefile_4294967295_999999_AAAAAAAAAAA", true, 4294967295u},
      {L"onefile_4294967296_999999_AAAAAAAAAAA", false, 0},  // beyond any process id
      {L"onefile_12345678901_999999_AAAAAAAAAAA", false, 0},
      {L"onefile__083152_IQHFT9HQGrI", false, 0},
      {L"onefile_4242_83152_IQHFT9HQGrI", false, 0},     // five digits of time
      {L"onefile_4242_0831520_IQHFT9HQGrI", false, 0},   // seven
      {L"onefile_4242_083152_IQHFT9HQGr", false, 0},     // ten random characters
      {L"onefile_4242_083152_IQHFT9HQGrIx", false, 0},   // twelve
      {L"onefile_4242_083152_IQHFT9HQG+I", false, 0},    // not base64url
      {L"onefile_4242_083152_IQHFT9HQGrI.txt", false, 0},
      {L"onefile_abc", false, 0},
      {L"onefile_", false, 0},
      {L"Onefile_4242_083152_IQHFT9HQGrI", false, 0},
      {L"xonefile_4242_083152_IQHFT9HQGrI", false, 0},
      {L"onefile_-1_083152_IQHFT9HQGrI", false, 0},
      {L"onefile_\x0664_083152_IQHFT9HQGrI", false, 0},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    uint32_t pid = 7;
    EXPECT_EQ(parse_run_directory_name(c.name, &pid), c.is_run) << c.name;
    if (c.is_run) {
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

}  // namespace
