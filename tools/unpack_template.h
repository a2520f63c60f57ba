// The unpack template a builder may choose (`build --unpack-template`): what the launcher
// can expand, the same way in its parent and its child, to an absolute path.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace onefile {

// The launcher's default: a fresh directory per run under the temporary folder.
inline constexpr char16_t kDefaultUnpackTemplate[] = u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

// Why the launcher could not use `path_template`; empty when it can. Refused: an unknown
// variable; {PROGRAM}, {PROGRAM_BASE} and {PROGRAM_DIR} (the parent and its child are
// started by different spellings of the program, so they would expand them apart); a
// brace that opens or closes nothing; a start that is not absolute ({TEMP}, {HOME},
// {CACHE_DIR}, a drive's root such as C:\ or a network share \\server\share\); characters
// Windows refuses in names; an empty level, '.' or '..' levels, a level ending in a dot
// or space; and a template longer than the launcher's path buffer.
// `texts` holds the build's texts by variable name ("COMPANY", "PRODUCT", "VERSION",
// "FILE_VERSION", "PRODUCT_VERSION"): a text the template names must be usable as a level.
std::string unpack_template_problem(std::u16string_view path_template,
                                    const std::map<std::string, std::u16string>& texts);

// Whether the template names none of {PID}, {TIME}, {TIME_US} and {RANDOM}: its directory
// is then the same for every run, and the launcher keeps it as a cache.
bool unpack_template_is_cached(std::u16string_view path_template);

// The identity of a block, which names its folder in a cache: 32 hexadecimal digits,
// the first 128 bits of the SHA-256 of the block's bytes.
std::u16string block_identity(std::string_view block);

}  // namespace onefile
