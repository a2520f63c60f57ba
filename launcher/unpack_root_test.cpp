#include <gtest/gtest.h>

#include <string>

#include "launcher/run.h"
#include "run/run_state.h"
#include "platform/platform.h"
#include "platform/win32.h"

#include <sddl.h>
#include <shellapi.h>

namespace {

std::wstring scratch(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + name;
}

std::wstring dacl_text(void* descriptor) {
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    return L"?";
  }
  std::wstring out = text;
  LocalFree(text);
  return out;
}

std::wstring dacl_of(const std::wstring& path) {
  DWORD needed = 0;
  GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::string buffer(needed, '\0');
  if (!GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed)) return L"?";
  return dacl_text(buffer.data());
}

std::wstring user_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  alignas(8) unsigned char buffer[512];
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed);
  CloseHandle(token);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::wstring out = text;
  LocalFree(text);
  return out;
}

void remove_file_tree(const std::wstring& dir) {
  std::wstring list = dir + L'\0' + L'\0';
  SHFILEOPSTRUCTW op = {};
  op.wFunc = FO_DELETE;
  op.pFrom = list.c_str();
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  SHFileOperationW(&op);
}

TEST(UnpackRoot, IsNewAndPrivateToTheUser) {
  std::wstring root = scratch(L"unit_root_fresh");
  remove_file_tree(root);
  unpack_directory.assign_or_abort(root.c_str());
  create_unpack_root(unpack_directory.text);
  EXPECT_EQ(GetFileAttributesW(root.c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  // What the directory is created with: a protected DACL (nothing inherited from the
  // temporary directory) with one entry, the user's full access, inherited below.
  uint32_t error = 0;
  EXPECT_EQ(dacl_text(private_directory_descriptor(&error)), L"D:P(A;OICI;FA;;;" + user_sid() + L")");
  // What the system reports back. Wine keeps no ACLs of its own here: it maps the
  // descriptor to Unix permissions and reports those; either way no group of other
  // users (Everyone, Users, Authenticated Users) may appear.
  std::wstring stored = dacl_of(root);
  EXPECT_NE(stored.find(user_sid()), std::wstring::npos) << stored;
  for (const wchar_t* group : {L";WD)", L";BU)", L";AU)", L";S-1-1-0)"}) {
    EXPECT_EQ(stored.find(group), std::wstring::npos) << stored;
  }
  remove_file_tree(root);
}

using UnpackRootDeathTest = ::testing::Test;

// Something of the unpack directory's name exists already: refused, exit code 2, and
// nothing written through it.
void expect_refused(const std::wstring& root) {
  EXPECT_EXIT(
      {
        unpack_directory.assign_or_abort(root.c_str());
        create_unpack_root(unpack_directory.text);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "Error, couldn't create unpack directory\\. \\(\\[Error \\d+\\] ");
}

TEST(UnpackRootDeathTest, AnExistingDirectoryIsRefused) {
  std::wstring root = scratch(L"unit_root_planted_dir");
  CreateDirectoryW(root.c_str(), nullptr);
  expect_refused(root);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((root + L"\\*").c_str(), &found);
  int entries = 0;
  do ++entries; while (search != INVALID_HANDLE_VALUE && FindNextFileW(search, &found));
  FindClose(search);
  EXPECT_EQ(entries, 2) << "only . and ..";
  RemoveDirectoryW(root.c_str());
}

TEST(UnpackRootDeathTest, AnExistingFileIsRefused) {
  std::wstring root = scratch(L"unit_root_planted_file");
  HANDLE file = CreateFileW(root.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, "keep", 4, &written, nullptr);
  CloseHandle(file);
  expect_refused(root);
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(root.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 4u);
  DeleteFileW(root.c_str());
}

TEST(UnpackRootDeathTest, AnExistingLinkIsRefused) {
  // A junction or symbolic link to a canary folder, made by the calling test where the
  // system allows (Wine's own API cannot make one; a link made on the Linux side is what
  // a Windows program sees as one).
  wchar_t link[4096];
  if (GetEnvironmentVariableW(L"ONEFILE_TEST_LINK_ROOT", link, 4096) == 0) {
    GTEST_SKIP() << "no link prepared (set ONEFILE_TEST_LINK_ROOT)";
  }
  expect_refused(link);
}

}  // namespace

namespace {

// The owner new private directories get is the user, set in the descriptor itself: a
// token's default owner may be a group (an elevated administrator's is
// BUILTIN\Administrators on server defaults), and the owner checks compare with the user.
// Wine reports every file as the current user's, so only the descriptor shows this.
TEST(PrivateDirectory, TheDescriptorNamesTheUserAsOwner) {
  uint32_t error = 0;
  void* descriptor = private_directory_descriptor(&error);
  ASSERT_NE(descriptor, nullptr) << error;
  EXPECT_TRUE(descriptor_owned_by_current_user(descriptor));
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                   OWNER_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_EQ(std::wstring(text), L"O:" + user_sid());
  LocalFree(text);
}

}  // namespace
