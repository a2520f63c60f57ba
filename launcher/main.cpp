#include "launcher/run.h"

// Wide console entry point; the C runtime passes its return value to exit(), so the
// process exit code is exactly what run_launcher returns.
int wmain(int argc, wchar_t** argv) { return run_launcher(argc, argv); }
