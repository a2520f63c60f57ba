// Which payload entry names may be written below the unpack directory. The builder makes
// only such names; a block that holds another one is damaged or hostile, and nothing of
// that entry may be written.
#pragma once

// True only for a name that payload/entry_name.h accepts (the rule the builder packs
// by): components joined by '\' ('/' is refused, not taken as a separator), none empty,
// "." or "..", none ending in a dot or space, no drive, colon or other character Windows
// forbids, no device name in any spelling Windows honours ("NUL .txt", "com\u00B9.log").
bool is_safe_entry_name(const wchar_t* name);
