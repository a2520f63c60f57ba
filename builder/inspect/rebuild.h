// The commands that make an executable again from its own files: `extract` into a folder,
// then `build` with every option whose value differs from what the build would take
// without it, quoted for a POSIX shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/base/files.h"

namespace onefile {

struct audit_facts;

// `text` as one word of a POSIX shell: as it is when it holds only characters no shell
// treats specially, else between single quotes; a text with a character that would
// change how the line looks (a control, C1 or bidirectional formatting character) in
// $'...' with that character's UTF-8 bytes as octal escapes, so that the line shows what
// it gives. nullopt for an unpaired surrogate, which no command line can give.
std::optional<std::string> shell_word(std::u16string_view text);

// "rebuild (...):" and its two command lines for `info` of the executable `file`, to run
// in its folder (they name it by its file name alone, as both builders show it); a note
// instead of the build line for what no option gives (a manifest of its own, run
// settings this builder does not write); empty for a block alone.
std::string rebuild_section(const audit_facts& facts, const std::string& file);

// What `build --like` takes from an executable: the settings of its rebuild line less
// the files (--main, --dir, --icon and -o), with every value a build would otherwise
// derive from its output's name given, and what no option gives as a text.
struct like_settings {
  // Build options in command-line order, UTF-8; the value nullopt for a flag.
  std::vector<std::pair<std::string, std::optional<std::string>>> options;
  // Not in run mode: the main module's entry name ('/' separators).
  std::optional<std::u16string> main_entry;
  // Its icon as an .ico file, when a build would not take the same from its program.
  std::optional<bytes> icon_file;
  std::string manifest;  // a manifest of its own; empty for the built-in one
  std::string internal_name, original_filename;  // of its version texts; empty: none
  std::string problem;   // why no build makes it again; empty when one does
};

// The settings of the executable read into `facts` from `file`.
like_settings settings_for_like(const audit_facts& facts, const std::string& file);

}  // namespace onefile
