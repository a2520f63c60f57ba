// Which payload entry names may be written below the unpack directory. The builder makes
// only such names; a block that holds another one is damaged or hostile, and nothing of
// that entry may be written.
#pragma once

// False for a name that could leave the directory or reach a device: a drive or colon
// anywhere, a leading '\' or '/', an empty component (split on both separators), a
// component that is "." or "..", or that ends in a dot or space (Windows drops those, so
// ".. " would act as ".."), and a reserved device name (CON, NUL, COM1, ...; with or
// without extension) as any component.
bool is_safe_entry_name(const wchar_t* name);
