// Splitting a command line into arguments by the rules of the shell's CommandLineToArgvW,
// without loading the shell library (which costs a process more than all of its other
// start-up work together). The first element follows the rule for program names: up to
// the closing quote, or up to the first space or tab; backslashes are literal there.
#pragma once

// Heap storage, never freed. An empty command line gives no elements (count 0); callers
// replace element 0 anyway.
wchar_t** split_command_line_arguments(const wchar_t* command_line, int* count);
