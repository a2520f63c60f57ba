// The unpack template a builder may choose (`build --unpack-template`): what the launcher
// can expand, the same way in its parent and its child, to an absolute path.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace onefile {

// The launcher's default: a fresh directory per run under the temporary folder.
inline constexpr char16_t kDefaultUnpackTemplate[] = u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

// Why the launcher could not use `path_template`; empty when it can. Refused: an unknown
// variable; {PROGRAM} and {PROGRAM_BASE} (the parent and its child are started by
// different spellings of the program, so they would expand them apart; {PROGRAM_DIR} is
// the folder of the executable's real path, the same in both, and may begin a template); a
// brace that opens or closes nothing; a start that is not absolute ({TEMP}, {HOME},
// {CACHE_DIR}, a drive's root such as C:\ or a network share \\server\share\); for a
// template that makes a cache, a bare root (one of those places alone); characters
// Windows refuses in names; an empty level, '.' or '..' levels, a level ending in a dot
// or space; and a template longer than the launcher's path buffer.
// `texts` holds the build's texts by variable name ("COMPANY", "PRODUCT", "VERSION",
// "FILE_VERSION", "PRODUCT_VERSION"): a text the template names must be usable as a level.
std::string unpack_template_problem(std::u16string_view path_template,
                                    const std::map<std::string, std::u16string>& texts);

// A build's text ({COMPANY}, {PRODUCT}) as the levels of a path: each level (the text
// split at '\', so that a text that already made good levels keeps them) with every
// character Windows refuses in a name (< > : " / | ? * and controls) made '_', the dots and
// spaces Windows would drop from its end dropped, cut to 255 UTF-16 units (never between
// the halves of a pair), '_' in front of a device name (CON, nul.txt, ...) and '_' for a
// level left empty. A text that is already a good level comes back as it is. The builder
// stores this form for the launcher, so the launcher expands it as it stands.
std::u16string path_safe_text(std::u16string_view text);

// Why `name` cannot be the run-time root variable (`build --unpack-root-env`) of a build
// whose unpack template is `path_template`; empty when it can. A variable name: letters,
// digits and '_', not beginning with a digit, at most 64 characters; the template must
// begin with a folder variable ({TEMP}, {CACHE_DIR}, {HOME}, {PROGRAM_DIR}), the part the
// variable's value replaces at run time.
std::string unpack_root_variable_problem(std::u16string_view name, std::u16string_view path_template);

// Whether the template names none of {PID}, {TIME}, {TIME_US} and {RANDOM}: its directory
// is then the same for every run, and the launcher keeps it as a cache.
bool unpack_template_is_cached(std::u16string_view path_template);

// The identity of a build, which names its folder in a cache: 32 hexadecimal digits, the
// first 128 bits of the SHA-256 of the block's bytes followed by a NUL and the
// application's id (UTF-16LE). Two applications never share a folder, even with the
// same block.
std::u16string cache_identity(std::string_view block, std::u16string_view app_id);

// The identity of a whole build, whatever its template: 32 hexadecimal digits, the first
// 128 bits of the SHA-256 of the launcher stub's bytes, the block's length and XXH64 (8
// bytes each, little-endian) and each of the launcher's texts (UTF-16LE), each part
// preceded by its length in 8 bytes. Two
// executables with the same identity unpack the same files to the same place and run
// them the same way: a run's instance hosts from the run's folder only then.
std::u16string build_identity(std::string_view stub, std::string_view block, const std::u16string* texts,
                              size_t text_count);

// The application's id when `--app-id` is not given: 32 hexadecimal digits of the SHA-256
// of the company, the product, the unpack template and the output's file name (each folded
// to upper case as Windows compares names). Stable across rebuilds of one application
// (rebuilt to the same file name), and different for two applications whose texts match
// but whose executables are named apart.
std::u16string default_app_id(std::u16string_view company, std::u16string_view product,
                              std::u16string_view path_template, std::u16string_view output_name);

// Why `app_id` cannot be an application id; empty when it can: 1 to kLongestAppId
// characters, ASCII letters, digits, '.', '-' and '_'.
inline constexpr size_t kLongestAppId = 64;  // payload/cache_format.h's kCacheAppIdCapacity
std::string app_id_problem(std::u16string_view app_id);

// In a cache, why an entry name cannot be packed: its first level folds (as Windows
// compares names) to one of the launcher's own names in the folder (payload/cache_format.h).
// Empty when it can.
std::string cache_entry_problem(std::u16string_view name);

// Why entries of these names (UTF-16 units each) cannot be cached together: their record
// would be larger than the launcher writes and reads back. Empty when they can.
std::string cache_record_problem(const std::vector<size_t>& name_units, size_t app_id_units);

}  // namespace onefile
