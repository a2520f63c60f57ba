// The launcher's whole run, in both roles; wmain returns what this returns.
#pragma once

int run_launcher(int argc, wchar_t** argv);
