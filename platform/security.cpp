// Who owns what: the current user's SID and its text, the private directories made for
// that user alone, and the owner checks of a path or a security descriptor.
#include "platform/platform.h"

#include "platform/win32.h"
#include "platform/wide_buffer.h"

#include <cstddef>
#include <type_traits>

namespace {

// The security functions: kernelbase exports them from Windows 8 on (and is loaded in
// every process); before that only advapi32 has them, whose loading costs more than the
// whole directory creation, so it is loaded only where kernelbase lacks them.
struct security_api {
  BOOL(WINAPI* open_process_token)(HANDLE, DWORD, PHANDLE);
  BOOL(WINAPI* get_token_information)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
  DWORD(WINAPI* get_length_sid)(PSID);
  BOOL(WINAPI* initialize_acl)(PACL, DWORD, DWORD);
  BOOL(WINAPI* add_access_allowed_ace_ex)(PACL, DWORD, DWORD, DWORD, PSID);
  BOOL(WINAPI* initialize_security_descriptor)(PSECURITY_DESCRIPTOR, DWORD);
  BOOL(WINAPI* set_security_descriptor_dacl)(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL);
  BOOL(WINAPI* set_security_descriptor_control)(PSECURITY_DESCRIPTOR, SECURITY_DESCRIPTOR_CONTROL,
                                                SECURITY_DESCRIPTOR_CONTROL);
  BOOL(WINAPI* get_file_security)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);
  BOOL(WINAPI* get_security_descriptor_owner)(PSECURITY_DESCRIPTOR, PSID*, LPBOOL);
  BOOL(WINAPI* equal_sid)(PSID, PSID);
  BOOL(WINAPI* set_security_descriptor_owner)(PSECURITY_DESCRIPTOR, PSID, BOOL);
};

bool load_security_api_from(HMODULE module, security_api* api) {
  if (module == nullptr) return false;
  auto find = [module](auto& slot, const char* name) {
    slot = function_cast<std::remove_reference_t<decltype(slot)>>(GetProcAddress(module, name));
    return slot != nullptr;
  };
  return find(api->open_process_token, "OpenProcessToken") &&
         find(api->get_token_information, "GetTokenInformation") && find(api->get_length_sid, "GetLengthSid") &&
         find(api->initialize_acl, "InitializeAcl") &&
         find(api->add_access_allowed_ace_ex, "AddAccessAllowedAceEx") &&
         find(api->initialize_security_descriptor, "InitializeSecurityDescriptor") &&
         find(api->set_security_descriptor_dacl, "SetSecurityDescriptorDacl") &&
         find(api->set_security_descriptor_control, "SetSecurityDescriptorControl") &&
         find(api->get_file_security, "GetFileSecurityW") &&
         find(api->get_security_descriptor_owner, "GetSecurityDescriptorOwner") && find(api->equal_sid, "EqualSid") &&
         find(api->set_security_descriptor_owner, "SetSecurityDescriptorOwner");
}

// Loaded on first use; null, with the system's code, when neither library has them all.
// Plain statics set by hand: a local static with a dynamic initialiser would bring in the
// C++ runtime's thread-safe initialisation (and its threads library).
const security_api* security_functions(uint32_t* error) {
  static security_api api;
  static uint32_t load_error = 0;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (!load_security_api_from(GetModuleHandleW(L"kernelbase.dll"), &api) &&
        !load_security_api_from(LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), &api)) {
      load_error = GetLastError() != 0 ? GetLastError() : ERROR_PROC_NOT_FOUND;
    }
  }
  *error = load_error;
  return load_error == 0 ? &api : nullptr;
}

// The user this process runs as, from its token; read once. Null, with the system's code,
// when it cannot be read.
PSID current_user_sid(const security_api& api, uint32_t* error) {
  alignas(8) static unsigned char user_buffer[512];
  static PSID user = nullptr;
  *error = 0;
  if (user != nullptr) return user;
  HANDLE token = nullptr;
  if (!api.open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    *error = GetLastError();
    return nullptr;
  }
  DWORD needed = 0;
  BOOL got_user = api.get_token_information(token, TokenUser, user_buffer, sizeof user_buffer, &needed);
  *error = got_user ? 0 : GetLastError();
  CloseHandle(token);
  if (got_user) user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
  return user;
}

}  // namespace

void* private_directory_descriptor(uint32_t* error) {
  static SECURITY_DESCRIPTOR descriptor;
  alignas(8) static unsigned char acl_buffer[512];
  const security_api* functions = security_functions(error);
  if (functions == nullptr) return nullptr;
  const security_api& api = *functions;
  PSID user = current_user_sid(api, error);
  if (user == nullptr) return nullptr;

  auto* acl = reinterpret_cast<PACL>(acl_buffer);
  // Full access for the user, inherited by every file and directory below; the DACL is
  // protected, so nothing is inherited from the temporary directory above.
  if (!api.initialize_acl(acl, sizeof acl_buffer, ACL_REVISION) ||
      !api.add_access_allowed_ace_ex(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                     user) ||
      !api.initialize_security_descriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !api.set_security_descriptor_dacl(&descriptor, TRUE, acl, FALSE) ||
      !api.set_security_descriptor_owner(&descriptor, user, FALSE) ||
      !api.set_security_descriptor_control(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    *error = GetLastError();
    return nullptr;
  }
  return &descriptor;
}

uint32_t create_private_directory(const wchar_t* path) {
  uint32_t error = 0;
  void* descriptor = private_directory_descriptor(&error);
  if (descriptor == nullptr) return error;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  if (!CreateDirectoryW(path, &attributes)) return GetLastError();
  return 0;
}

bool descriptor_owned_by_current_user(void* descriptor) {
  uint32_t error = 0;
  const security_api* functions = security_functions(&error);
  if (functions == nullptr) return false;
  PSID user = current_user_sid(*functions, &error);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  return user != nullptr && functions->get_security_descriptor_owner(descriptor, &owner, &defaulted) &&
         owner != nullptr && !defaulted && functions->equal_sid(owner, user) != 0;
}

bool format_sid_text(const unsigned char* sid, size_t length, wchar_t (&text)[kSidTextCapacity]) {
  if (length < 8 || sid[0] != 1 || sid[1] > SID_MAX_SUB_AUTHORITIES || length < 8 + 4u * sid[1]) return false;
  wide_span out{text, kSidTextCapacity, 0};
  out.clear();
  out.append_or_abort(L"S-1-");
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  if (authority >> 32 == 0) {
    out.append_or_abort(format_decimal(static_cast<long long>(authority)).text);
  } else {
    out.append_or_abort(L"0x");
    for (int shift = 44; shift >= 0; shift -= 4) out.append_or_abort(L"0123456789ABCDEF"[(authority >> shift) & 15]);
  }
  for (size_t i = 0; i < sid[1]; ++i) {
    const unsigned char* at = sid + 8 + 4 * i;
    uint32_t value = at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
    out.append_or_abort(L'-');
    out.append_or_abort(format_decimal(value).text);
  }
  return true;
}

uint32_t current_user_sid_text(wchar_t (&text)[kSidTextCapacity]) {
  uint32_t error = 0;
  const security_api* functions = security_functions(&error);
  if (functions == nullptr) return error;
  PSID user = current_user_sid(*functions, &error);
  if (user == nullptr) return error;
  if (!format_sid_text(static_cast<const unsigned char*>(user), functions->get_length_sid(user), text)) {
    return ERROR_INVALID_SID;
  }
  return 0;
}

bool owned_by_current_user(const wchar_t* path) {
  uint32_t error = 0;
  const security_api* functions = security_functions(&error);
  if (functions == nullptr) return false;
  const security_api& api = *functions;
  PSID user = current_user_sid(api, &error);
  if (user == nullptr) return false;
  alignas(8) unsigned char descriptor[1024];
  DWORD needed = 0;
  if (!api.get_file_security(path, OWNER_SECURITY_INFORMATION, descriptor, sizeof descriptor, &needed)) return false;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!api.get_security_descriptor_owner(descriptor, &owner, &defaulted) || owner == nullptr) return false;
  return api.equal_sid(owner, user) != 0;
}
