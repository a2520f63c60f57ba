// A main module linked the way MinGW links by default: against its C++ runtime DLLs
// (libstdc++-6.dll, libgcc_s_seh-1.dll), which no Windows has. The builder must warn.
#include <string>

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t*) {
  std::wstring joined;
  for (int i = 0; i < argc; ++i) joined += argv[i];
  return joined.empty() ? 1 : 42;
}
