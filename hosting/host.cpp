#include "hosting/host.h"

#include "run/fail.h"
#include "run/messages.h"
#include "platform/platform.h"

namespace {

// The module's name in the payload: its path below the unpack directory, which is gone by
// the time a message about it is read.
const wchar_t* entry_name(const wchar_t* unpack_dir, const wchar_t* module_path) {
  const wchar_t* rest = module_path;
  for (const wchar_t* d = unpack_dir; *d != L'\0'; ++d, ++rest) {
    if (*rest != *d) return module_path;
  }
  return *rest == L'\\' ? rest + 1 : module_path;
}

}  // namespace

int host_main_module(int argc, wchar_t** argv, const wchar_t* unpack_dir, const wchar_t* module_path) {
  // The module's own dependencies are found beside it, in the unpack directory and in
  // the system directory, nowhere else.
  add_dll_directory(unpack_dir);
  native_handle module = load_library(module_path);
  if (module == nullptr) {
    uint32_t error = last_error();
    fail_with_system_error(kMessageLoadFailed, error, entry_name(unpack_dir, module_path));
  }
  exported_function entry = find_export(module, "run_code");
  if (entry == nullptr) fail_with_message(kMessageNoEntryPoint);
  auto run_code = reinterpret_cast<run_code_function>(entry);
  return run_code(argc, argv, module_path);
}
