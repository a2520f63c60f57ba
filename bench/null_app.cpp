// The benchmark's main module: returns at once, so a run measures the launcher alone.
extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) { return 0; }
