#include "hosting/host.h"

#include "run/fail.h"
#include "run/messages.h"
#include "platform/platform.h"

int host_main_module(int argc, wchar_t** argv, const wchar_t* unpack_dir, const wchar_t* module_path) {
  // The module's own dependencies are found beside it, in the unpack directory and in
  // the system directory, nowhere else.
  add_dll_directory(unpack_dir);
  native_handle module = load_library(module_path);
  if (module == nullptr) fail_with_system_error(kMessageLoadFailed, last_error());
  exported_function entry = find_export(module, "run_code");
  if (entry == nullptr) fail_with_message(kMessageNoEntryPoint);
  auto run_code = reinterpret_cast<run_code_function>(entry);
  return run_code(argc, argv, module_path);
}
