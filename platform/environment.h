// The process environment, which child processes inherit. Names are narrow ASCII of at
// most 39 characters (a longer name or a non-ASCII character aborts).
#pragma once

// A heap copy of the value (never freed), or nullptr when the variable is unset or set to
// the empty string.
wchar_t* get_env(const char* name);
void set_env(const char* name, const wchar_t* value);
void unset_env(const char* name);
