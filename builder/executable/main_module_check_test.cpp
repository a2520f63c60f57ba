/*
 * Runs check_main_module over a table of files, each written as main.dll in a temporary folder. A
 * case passes when the check does not throw if no message is given, or when it throws a
 * usage_error whose text begins with "the main module <path> " followed by the expected message.
 * The cases are a text file, a bare MZ stub, an x86 DLL, an ARM64 DLL, an x86-64 program, the
 * built-in stub, DLLs with missing or near-miss exports, and DLLs whose only export is a mangled
 * C++ run_code. A final case truncates a valid image.
 */
#include "builder/executable/main_module_check.h"

#include <gtest/gtest.h>

#include "builder/base/error.h"
#include "builder/base/builtin_stub.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

TEST(MainModule, OnlyAnX64DllExportingRunCodePasses) {
  temp_dir work;
  const std::pair<bytes, const char*> cases[] = {
      {testing::minimal_pe(0x8664, true, {"helper", "run_code"}), nullptr},
      {testing::text_bytes("notes, not a DLL\n"), "is not a PE file (no MZ header)"},
      {bytes{'M', 'Z', 0, 0}, "is not a PE file (no MZ header)"},
      {testing::minimal_pe(0x014C, true, {"run_code"}), "is a 32-bit (x86) DLL, which the 64-bit launcher cannot load: "
                                                         "build it for x86-64, or pack a 32-bit program that does its work with --run"},
      {testing::minimal_pe(0xAA64, true, {"run_code"}), "is not an x86-64 module (machine 0xaa64)"},
      {testing::minimal_pe(0x8664, false, {"run_code"}),
       "is not a DLL but a program; it must be a DLL that exports run_code; to pack a program, use --run main.dll "
       "--dir FOLDER"},
      {bytes(onefile_builtin_stub, onefile_builtin_stub + onefile_builtin_stub_size), "is not a DLL but a program"},
      {testing::minimal_pe(0x8664, true, {}), "does not export run_code"},
      {testing::minimal_pe(0x8664, true, {"run_code_", "Run_code", "run"}), "does not export run_code"},
      // run_code written in C++ without extern "C": its export is the mangled name.
      {testing::minimal_pe(0x8664, true, {"_Z8run_codeiPPwPKw"}),
       "does not export run_code, only its C++ name _Z8run_codeiPPwPKw: declare it extern \"C\""},
      {testing::minimal_pe(0x8664, true, {"?run_code@@YAHHPEAPEA_WPEB_W@Z"}),
       "does not export run_code, only its C++ name ?run_code@@YAHHPEAPEA_WPEB_W@Z: declare it extern \"C\""},
  };
  for (const auto& [content, message] : cases) {
    // Every case rewrites the same main.dll, and the expected "--run main.dll" advice depends on
    // that file name.
    std::string path = work.file("main.dll");
    write_file(path, content.data(), content.size());
    if (message == nullptr) {
      EXPECT_NO_THROW(check_main_module(path));
      continue;
    }
    try {
      check_main_module(path);
      // This line runs only when the check did not throw; the expected message identifies the case
      // that wrongly passed.
      ADD_FAILURE() << message;
    } catch (const usage_error& e) {
      // A position of 0 means the expected text must start the message, though more may follow it.
      // For example, "(machine 0xaa64)" is followed by "; the launcher is 64-bit".
      EXPECT_EQ(std::string(e.what()).find("the main module " + path + " " + message), 0u) << e.what();
    }
  }
  // A valid image cut to 0x100 bytes: whatever part is lost, the failure must still reach the user
  // as a usage_error.
  bytes cut = testing::minimal_pe(0x8664, true, {"run_code"});
  cut.resize(0x100);
  write_file(work.file("cut.dll"), cut.data(), cut.size());
  EXPECT_THROW(check_main_module(work.file("cut.dll")), usage_error);
}

}  // namespace
}  // namespace onefile
