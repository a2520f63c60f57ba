// The launcher's whole run, in both roles; wmain returns what this returns.
#pragma once

int run_launcher(int argc, wchar_t** argv);

// Parent role: makes the unpack directory (already computed) new and private, or ends the
// run with "Error, couldn't create unpack directory." and exit code 2.
void create_unpack_root(const wchar_t* path);
