// The child role's work: load the main module from the unpack directory and call its
// run_code, whose result becomes the exit code.
#pragma once

// The main module's entry point. argv is the child's own argument vector (argv[0] is the
// launcher's module file name); module_path is the loaded DLL's full path.
using run_code_function = int (*)(int argc, wchar_t** argv, const wchar_t* module_path);

int host_main_module(int argc, wchar_t** argv, const wchar_t* unpack_dir, const wchar_t* module_path);
