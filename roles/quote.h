// Quoting one argument into a command line so that CommandLineToArgvW and the C runtime
// read it back exactly. Shared by the launcher (the child's command line) and the
// built-in main module (the program's), so both follow one rule.
#pragma once

#include "platform/wide_buffer.h"

// Appends `argument` to `line`, quoted where needed. An empty argument becomes "" (it
// would otherwise vanish). False, with `line` cut back to where it was, when it does not
// fit.
bool try_quote_argument(wide_span& line, const wchar_t* argument);
