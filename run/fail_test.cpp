#include "run/fail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "run/messages.h"
#include "platform/platform.h"
#include "platform/win32.h"

namespace {

// Every error exit ends the process, so each case runs in a child: this test binary
// started again for the one test, with ONEFILE_FAIL_CASE naming the case to play. The
// child's standard error is a file opened here, read back byte for byte (text mode turns
// "\n" into "\r\n"; paths arrive as UTF-8).
struct fail_case {
  const char* what;
  void (*act)();
  bool aborts;  // else exit code 2
  std::string printed;
};

// The system's text for `code`, which is ASCII, as the UTF-8 a file receives.
std::string system_text(uint32_t code) {
  std::string text;
  for (const wchar_t* c = system_error_text(code); *c != L'\0'; ++c) text += static_cast<char>(*c);
  return text;
}

const std::string& not_found_text() {
  static const std::string text = system_text(2);
  return text;
}

// The text of error 193 (not a valid image) as a message shows it about `name`: its "%1"
// is the name.
std::string bad_image_text(const std::string& name) {
  std::string text = system_text(193);
  size_t insert = text.find("%1");
  return insert == std::string::npos ? text : text.replace(insert, 2, name);
}

const fail_case kCases[] = {
    {"system text", [] { fail_with_system_error(kMessageLaunchFailed, 2); }, false,
     "Error, couldn't launch child ([Error 2] " + not_found_text() + ")\r\n"},
    // Customer bit set: the system has no text for it; the line keeps its shape.
    {"no system text", [] { fail_with_system_error(kMessageLaunchFailed, 0x2000ABCDu); }, false,
     "Error, couldn't launch child ([Error 536914893] )\r\n"},
    // The insert of the system's text names the file the caller names (UTF-8, as a path).
    {"system text with an insert", [] { fail_with_system_error(kMessageLoadFailed, 193, L"bin\\Jos\u00e9.dll"); },
     false, "Error, load DLL. ([Error 193] " + bad_image_text("bin\\Jos\xc3\xa9.dll") + ")\r\n"},
    {"code beyond the signed range", [] { fail_with_system_error(kMessageLoadFailed, 0xE0001234u); }, false,
     "Error, load DLL. ([Error -536866252] )\r\n"},
    // abort flushes nothing: the message must be out before it.
    {"template", [] { fail_template(L"{TEMP}\\onefile_{PID}"); }, true,
     "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}'.\r\n"},
    {"template, not ASCII", [] { fail_template(L"{TEMP}\\Jos\u00e9"); }, true,
     "Error, couldn't runtime expand spec '{TEMP}\\Jos\xc3\xa9'.\r\n"},
    {"path", [] { fail_open_for_writing(L"C:\\Temp\\plain.txt"); }, false,
     "Error, failed to open 'C:\\Temp\\plain.txt' for writing.\r\n"},
    {"path, not ASCII", [] { fail_open_for_writing(L"C:\\Users\\Jos\u00e9\\\u65e5\u672c\\\U0001D11E.dat"); }, false,
     "Error, failed to open 'C:\\Users\\Jos\xc3\xa9\\\xe6\x97\xa5\xe6\x9c\xac\\\xf0\x9d\x84\x9e.dat' for writing.\r\n"},
    // A lone surrogate, possible in a file name, becomes U+FFFD.
    {"path with a lone surrogate", [] { fail_open_for_writing(L"C:\\x\\a\xD800z"); }, false,
     "Error, failed to open 'C:\\x\\a\xef\xbf\xbdz' for writing.\r\n"},
    {"path that looks like a format", [] { fail_open_for_writing(L"C:\\%s%ls%n"); }, false,
     "Error, failed to open 'C:\\%s%ls%n' for writing.\r\n"},
    {"cache directory, not ASCII", [] { fail_cache_refused(L"C:\\Users\\Jos\u00e9\\cache"); }, false,
     "Error, refusing cache directory 'C:\\Users\\Jos\xc3\xa9\\cache': a link, or not made by this launcher.\r\n"},
    {"path and system text", [] { fail_with_path_and_system_error(kFormatRepairLockFailed, L"C:\\Jos\u00e9\\%ls", 2); },
     false, "Error, couldn't open the repair lock 'C:\\Jos\xc3\xa9\\%ls'. ([Error 2] " + not_found_text() + ")\r\n"},
};

struct child_result {
  uint32_t code;
  std::string stderr_bytes;
};

std::string read_file(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

child_result run_case(size_t index) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring err_path = std::wstring(temp) + L"unit_fail_" + std::to_wstring(GetCurrentProcessId()) + L".err";
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_filter=FailExits.*";
  SetEnvironmentVariableW(L"ONEFILE_FAIL_CASE", std::to_wstring(index).c_str());
  PROCESS_INFORMATION info = {};
  BOOL started = CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  SetEnvironmentVariableW(L"ONEFILE_FAIL_CASE", nullptr);
  CloseHandle(err);
  CloseHandle(out);
  child_result result = {0xFFFFFFFFu, "<not started>"};
  if (started) {
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    result = {code, read_file(err_path)};
  }
  DeleteFileW(err_path.c_str());
  return result;
}

TEST(FailExits, MessagesAndEndings) {
  if (const char* index = std::getenv("ONEFILE_FAIL_CASE")) {
    kCases[std::strtoul(index, nullptr, 10)].act();
    std::_Exit(99);  // an error exit that returned
  }
  // Wine's and Windows' texts differ; the cases take whatever this system says.
  ASSERT_NE(not_found_text(), "");
  EXPECT_EQ(not_found_text().find_first_of("\r\n"), std::string::npos) << "trailing line breaks removed";
  EXPECT_STREQ(system_error_text(0x2000ABCDu), L"");
  EXPECT_STREQ(system_error_text(0xE0001234u), L"");
  EXPECT_NE(system_text(193).find("%1"), std::string::npos) << "the insert the case below fills";

  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const fail_case& c = kCases[i];
    child_result result = run_case(i);
    if (c.aborts) {
      EXPECT_TRUE(result.code == 0xC0000409u || result.code == 3) << c.what << ": " << result.code;
    } else {
      EXPECT_EQ(result.code, 2u) << c.what;
    }
    EXPECT_EQ(result.stderr_bytes, c.printed) << c.what;
  }
}

}  // namespace
