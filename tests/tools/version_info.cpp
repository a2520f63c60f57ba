// Prints what Windows reads from an executable's resources: the version strings (through
// GetFileVersionInfoW), the fixed file and product versions, and the manifest.
// version_info.exe EXE
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(argv[1], &handle);
  if (size == 0) {
    std::printf("no version information\n");
    return 1;
  }
  // VerQueryValueW returns pointers into this buffer, so it must live as long as every value
  // printed from it.
  std::string data(size, '\0');
  if (!GetFileVersionInfoW(argv[1], 0, size, data.data())) return 1;
  const wchar_t* keys[] = {L"CompanyName",     L"ProductName",  L"FileDescription", L"FileVersion",
                           L"ProductVersion", L"InternalName", L"OriginalFilename", L"LegalCopyright"};
  for (const wchar_t* key : keys) {
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
    wchar_t* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &length)) {
      std::printf("%ls=", key);
      for (UINT i = 0; i < length && value[i] != L'\0'; ++i) std::printf("\\u%04x", value[i]);
      std::printf("\n");
    } else {
      std::printf("%ls missing\n", key);
    }
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) {
    // Each version is two DWORDs whose high and low 16 bits are the four parts: MS 0x00010002 with
    // LS 0x000A0001 prints 1.2.10.1.
    std::printf("FixedFileVersion=%lu.%lu.%lu.%lu\n", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xffff,
                fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xffff);
    std::printf("FixedProductVersion=%lu.%lu.%lu.%lu\n", fixed->dwProductVersionMS >> 16,
                fixed->dwProductVersionMS & 0xffff, fixed->dwProductVersionLS >> 16,
                fixed->dwProductVersionLS & 0xffff);
  }
  // Loaded only as data and an image resource, so none of the executable's code runs.
  HMODULE module = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  HRSRC manifest = module != nullptr ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
  if (manifest != nullptr) {
    DWORD bytes = SizeofResource(module, manifest);
    const char* text = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
    std::printf("Manifest=%lu\n", bytes);
    // The resource bytes go out as they are, with no newline added after them.
    std::fwrite(text, 1, bytes, stdout);
  } else {
    std::printf("no manifest\n");
  }
  return 0;
}
