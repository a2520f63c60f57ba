/*
 * Holds the help texts of onefile-pack as character arrays, one for the program and one for each
 * command, and derives short usage reminders from them. The option lists that pack and build share
 * come from macros of adjacent string literals, which the compiler joins into each array, so one
 * edit changes both helps. usage_line finds a command's help by name and keeps only its synopsis,
 * the text before the first blank line. Any name not in its table gets the first line of the
 * general usage instead.
 */
#include "builder/cli/usage.h"

#include <utility>

namespace onefile::cli {

// The general help. Its first line is what usage_line falls back to for a command it does not
// know, so that line must stay a one-line synopsis. The six commands listed here are the six in
// usage_line's table. --version is mentioned here but has no help of its own there.
const char kUsage[] =
    "Usage: onefile-pack COMMAND [ARGS]\n"
    "\n"
    "Builds onefile launcher executables: a Windows program that carries an application\n"
    "(a main DLL and its data files) in one compressed payload block.\n"
    "\n"
    "Commands:\n"
    "  pack     write a payload block from a main module and a folder\n"
    "  build    write a launcher executable around a new or a given block\n"
    "  list     list the entries of a block or of a built executable\n"
    "  info     show what a built executable will do (its settings), then its entries\n"
    "  verify   decode and check a block or a built executable\n"
    "  extract  write the entries of a block or a built executable into a folder\n"
    "\n"
    "'onefile-pack COMMAND --help' tells more about each. 'onefile-pack --version' names the\n"
    "libzstd in this program and the one in the launcher stub it carries.\n";

// Shared by kPackHelp and kBuildHelp, it documents the options take_pack_option reads. Two rules
// there match this text. --frames refuses anything but split, one or a count of 4096 or more.
// --exclude is read with repeated_value, which skips once(), so it may be given again and again,
// while the other options here may be given once. The level and window ranges are not checked when
// the number is read: number() takes any one to six digits.
#define PACK_OPTIONS                                                                           \
  "  --main FILE         the main module, the DLL that exports run_code; it is the first\n"    \
  "                      entry, named by its file name\n"                                      \
  "  --dir DIR           the application's other files: every file under DIR, named by its\n"  \
  "                      path relative to DIR with '\\' separators, in ordinal order of the\n" \
  "                      UTF-16 names; --main may lie inside DIR, it is packed once\n"         \
  "  --exclude PATTERN   leave out what PATTERN matches under DIR, as .gitignore does\n"    \
  "                      (repeatable): a name at any depth ('*.pdb'), or a path from DIR\n"  \
  "                      ('docs/*.md'); '**' crosses folders; a trailing '/' is for\n"       \
  "                      folders only; letter case is ignored\n"                              \
  "  --level N           zstd compression level, 1..22 (default 9, about as fast as\n"          \
  "                      'zstd -T0 -9'; 19 packs some 13 % smaller, thirty times slower)\n"     \
  "  --window-log N      a zstd window of 2^N bytes, 10..27 (default: the smallest power of\n" \
  "                      two that holds the whole stream, at most 2^27)\n"                     \
  "  --checksum          put a content checksum in the frame (the default)\n"                  \
  "  --no-checksum       leave it out\n"                                                      \
  "  --frames split|one|N  split: independent frames of 32 MiB of stream, which a\n"     \
  "                      launcher decodes on all its cores (the default); one: a single\n" \
  "                      frame; N: frames of N bytes of stream (4096 or more)\n"

// Progress shows on a terminal only, redrawn in place; to a file or a pipe nothing but the
// one summary line on standard output.
#define QUIET_OPTION                                                                           \
  "  --quiet             print nothing but errors: no progress, notes, warnings or the\n"      \
  "                      summary line\n"

// Ends both the pack and the build help. Several of its sentences are kept by code in these files.
// checked_output refuses an output that is an input or lies inside DIR, before anything is read.
// arguments::once allows each option once, counting -o with --output and --no-checksum with
// --checksum as one. print_notes writes the walk's notes, which name each empty folder.
#define NAME_RULES                                                                             \
  "The output is written only as a new file or over a regular, writable one; it may be\n"      \
  "neither an input nor inside DIR. Each option is given at most once. Folders that hold no\n" \
  "file are not packed (the payload holds files only); each is named.\n"                      \
  "Symbolic links under DIR are followed, to files and to folders alike; a link that leads\n"  \
  "back into a folder containing it is refused. Other special files are refused.\n"            \
  "Every name must be usable on Windows: valid UTF-8; none of < > : \" | ? * \\ nor control\n" \
  "characters; no device names (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, in\n"     \
  "any case, with or without an extension, as in nul.txt or \"NUL .txt\"); no '.' or '..'; no\n" \
  "dot or space at the end of a name; at most 1023 UTF-16 units for the whole relative name;\n" \
  "and no two names that Windows takes as one (they differ only in case).\n"

// Used only in kBuildHelp, between the --block and -o lines. It begins with a newline, which gives
// a blank line before its heading, and ends with two, which give one after. The claim that --arg
// takes TEXT as it is, even when it starts with '-', matches how arguments::repeated_value reads a
// value, unlike path_value, which refuses an option-like next argument.
#define RUN_OPTIONS                                                                            \
  "\nRun mode, for an existing program (nothing to compile), instead of --main:\n"             \
  "  --run PROGRAM       the program each run starts: a path relative to --dir ('/' or '\\'),\n" \
  "                      an x86-64 Windows program; the launcher's built-in module starts\n"    \
  "                      it and passes on its exit code\n"                                      \
  "  --arg TEXT          an argument stored for the program, before the user's (repeatable;\n"  \
  "                      TEXT is taken as it is, even when it starts with '-'; --arg=TEXT too)\n" \
  "  --env NAME=VALUE    a variable set for the program (repeatable)\n"                         \
  "  --prepend-path DIR  a folder of --dir put in front of PATH ('.' for the unpack directory\n" \
  "                      itself; repeatable, the first given comes first); one that holds no\n" \
  "                      packed file is refused. It and --run match --dir's names in any\n"    \
  "                      letter case, as Windows does, and keep --dir's spelling\n"           \
  "  --workdir W         the program's working directory: 'inherit' (the user's, the default)\n" \
  "                      or 'program' (the program's folder)\n"                                 \
  "                      In --arg and --env values {UNPACK_DIR} stands for the directory the\n" \
  "                      run unpacked into; every other character is kept as it is.\n"    \
  "                      The program's icon stands in for --icon not given; its company,\n" \
  "                      product, description and copyright are taken only when none of\n"  \
  "                      those four options is given, its file and product versions only\n" \
  "                      when no version option is, and its manifest's execution level\n"  \
  "                      unless --execution-level, --uac-admin or --manifest is given\n\n"

// Its first line, up to the blank line, is what usage_line returns for pack. The synopsis marks
// --main and -o as required, which are the first two checks command_pack makes after reading the
// arguments. -o and --output are one option there and in once(). The "\n" before PACK_OPTIONS
// leaves a blank line between the description and the options.
const char kPackHelp[] =
    "Usage: onefile-pack pack --main FILE [--dir DIR] -o BLOCK [OPTIONS]\n"
    "\n"
    "Writes a payload block: \"QZY\", one zstd frame holding the application's files, zero\n"
    "padding and a trailer. The same files and options always give the same bytes.\n"
    "\n" PACK_OPTIONS
    "  -o, --output BLOCK  where the block goes (required)\n"
    QUIET_OPTION
    "  -h, --help          show this help\n"
    "\n" NAME_RULES;

// The synopsis runs over four lines, two forms each continued on an indented line, and ends at the
// first blank line, so usage_line returns all four. The text is joined from literals and from
// PACK_OPTIONS, RUN_OPTIONS, QUIET_OPTION and NAME_RULES, and the indentation of the source lines
// has no effect on it. once() counts some opposites listed here as one option, so giving both of a
// pair is refused: --console with --windowed, --uac-admin with --execution-level, and
// --no-first-start-message with --first-start-message.
const char kBuildHelp[] =
    "Usage: onefile-pack build (--main FILE [--dir DIR] | --run PROGRAM --dir DIR | --block BLOCK)\n"
    "                          -o OUT.exe [OPTIONS]\n"
    "       onefile-pack build --like OLD.exe (--dir DIR | --main FILE [--dir DIR] | --block BLOCK)\n"
    "                          -o OUT.exe [OPTIONS]\n"
    "\n"
    "Writes a Windows executable: the launcher stub, the payload block (packed from --main\n"
    "and --dir, or the file --block names, taken exactly as it is, unchecked), the version\n"
    "information, the application manifest and an icon if given. No other program is run.\n"
    "The same inputs always give the same bytes.\n"
    "\n" PACK_OPTIONS
    "  --block BLOCK       use this block instead of packing one (no pack options then)\n"
    RUN_OPTIONS
    "  -o, --output OUT    the executable to write (required)\n"
    QUIET_OPTION
    "  --company TEXT      company name (default: the product name)\n"
    "  --product TEXT      product name (default: OUT's file name less its extension)\n"
    "  --version A.B.C.D   version, 1 to 4 numbers of 0..65535 (default 1.2.10.0); it is the\n"
    "                      file and the product version\n"
    "  --description TEXT  file description (default: the product name)\n"
    "  --copyright TEXT    the copyright notice (LegalCopyright; default: none)\n"
    "  --file-version V    the file version alone (default: --version)\n"
    "  --product-version V the product version alone (default: --version); {VERSION} in a\n"
    "                      template is the product version\n"
    "  --execution-level L what the built-in manifest asks Windows for: asInvoker (the\n"
    "                      default), highestAvailable or requireAdministrator\n"
    "  --uac-admin         the same as --execution-level requireAdministrator\n"
    "  --manifest FILE     an application manifest of your own instead of the built-in one:\n"
    "                      well-formed XML whose root is <assembly>, taken as it is\n"
    "  --icon FILE         the program's icon: an icon file (.ico), a PNG image (.png, at\n"
    "                      most 256x256) made into one, or a program or DLL (.exe, .dll)\n"
    "                      whose first icon it takes\n"
    "  --unpack-template T where each run unpacks (default: a fresh directory per run,\n"
    "                      {TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}); a template that names\n"
    "                      none of {PID}, {TIME}, {TIME_US}, {RANDOM} makes a cache, kept\n"
    "                      from run to run: see the README\n"                                
  "  --app-id ID         for a cache: the application's id, 1 to 64 of A-Z a-z 0-9 . - _.\n"
  "                      A start removes from the cache root only the old builds' folders\n"
  "                      that carry its own application's id. Default: a hash of the\n"     
  "                      company, the product, the template and OUT's file name, so keep\n" 
  "                      those when rebuilding, or give the same --app-id to every build\n"
  "                      of one application and different ones to different applications\n"
    "  --unpack-root-env NAME  where policy forbids running programs from the temporary or\n"
    "                      application data folders: when the environment variable NAME is\n"
    "                      set at run time, its value (the absolute path of an existing\n"
    "                      folder, not a link) replaces the folder the template begins with\n"
    "                      ({TEMP}, {CACHE_DIR}, {HOME} or {PROGRAM_DIR}); unset, nothing\n"
    "                      changes. A value that is not such a folder ends the run (exit 2)\n"
    "  --first-start-message TEXT  a console launcher is silent (its output is the\n"
    "                      program's); with this it writes the one line TEXT to standard\n"
    "                      error when a first start (an unpack per run, a cache's fill or\n"
    "                      repair) is still going after half a second, never on a quick or\n"
    "                      a cached start. Not for a windowed launcher\n"
    "  --no-first-start-message  no such line (the default)\n"
    "  --no-progress-window  a windowed launcher whose first start is still unpacking after\n"
    "                      half a second shows a small window with the product's name, its\n"
    "                      icon and a progress bar, gone before the program starts; with\n"
    "                      this it shows nothing. Not for a console launcher\n"
    "  --progress-window   that window (the default for a windowed launcher)\n"
    "  --windowed          a windowed (GUI) program: neither it nor the application's\n"
    "                      process ever opens a console window; a message of the launcher\n"
    "                      goes to standard error (or output) when that is a file or a\n"
    "                      pipe, else into a message box titled with the product name\n"
    "  --console           a console program. The default with --main or --block; with --run\n"
    "                      the program's own kind (a windowed program, a windowed launcher)\n"
    "  --stub FILE         the launcher stub to write the executable from (default: the one\n"
    "                      built into this program)\n"
    "  --like OLD.exe      every setting of OLD.exe, an executable onefile-pack built: its\n"
    "                      icon, texts, versions, manifest, template, app id, the version\n"
    "                      texts' file name, windowed or console, and in run mode the\n"
    "                      program, arguments, variables, PATH folders and workdir. Each\n"
    "                      option given as well wins, before or after --like; --main or\n"
    "                      --block leaves run mode behind. Not in OLD.exe: the compression\n"
    "                      level (9 unless --level is given) and window. In --main mode,\n"
    "                      --dir alone takes OLD.exe's main module name inside DIR. So\n"
    "                      'extract OLD.exe DIR' and 'build --like OLD.exe --dir DIR -o X'\n"
    "                      give OLD.exe again byte for byte, under any name X\n"
    "  -h, --help          show this help\n"
    "\n"
    "The main module must be an x86-64 DLL that exports run_code; anything else is refused.\n"
    "The texts go into the version resource and into the launcher's path templates, where\n"
    "{COMPANY} and {PRODUCT} are made valid folder names: characters Windows refuses become\n"
    "'_', dots and spaces at the end are dropped, a device name (CON, NUL, ...) gets a '_' in\n"
    "front; a text that is a valid folder name already stays as it is.\n"
    "\n" NAME_RULES;

// One FILE and no option but -h or --help, the shape positionals reads with a count of 1. When
// FILE is left out, that gives "expected FILE".
const char kListHelp[] =
    "Usage: onefile-pack list FILE\n"
    "\n"
    "Lists the entries of a payload block, or of the block inside an executable built by\n"
    "onefile-pack, in stream order (the main module first): the size in bytes, then the name\n"
    "with '\\' separators; then a summary line. Control characters in a name are shown as\n"
    "\\xNN, C1 controls and the characters that reorder text (U+202E and the like) as\n"
    "\\uXXXX, so that no name can disguise itself; in a text shown between quotes (run mode's\n"
    "settings) '\"' is shown as \\x22. An executable's block is read where the launcher reads\n"
    "it, at the start of its read-only data.\n";

// The synopsis shows --json before FILE, and it is the first line, ended by the blank line
// usage_line looks for. The rest of the text has no further blank line.
const char kInfoHelp[] =
    "Usage: onefile-pack info [--json] FILE\n"
    "\n"
    "Shows what an executable built by onefile-pack will do when it runs, before its\n"
    "entries: the launcher's settings (console or windowed; where it unpacks, per run or\n"
    "into a cache, with the template, the cache's build identity and application id; the\n"
    "variable that may replace the unpack root; the line a slow first start writes), its\n"
    "version texts and the execution level its manifest requests; for run mode, the\n"
    "program, the stored arguments, the variables, the folders put in front of PATH and the\n"
    "working directory; the commands that make the same executable again from its files\n"
    "(extract, then build with each option that differs from its default, quoted for a\n"
    "POSIX shell); then the entries as 'list' shows them.\n"
    "Of a block alone, the run settings and the entries. Texts are shown as 'list' shows\n"
    "them, between quotes, with control and reordering characters escaped.\n"
    "  --json   the facts and the entries (not the commands) as one JSON object, for\n"
    "           scripts (the README describes its members); strings escape every character\n"
    "           outside printable ASCII as \\uXXXX, so any name comes back from a JSON parser\n"
    "           as it is\n"
    "A damaged file gets the error 'list' and 'verify' give (exit 1); --json then prints\n"
    "nothing on standard output.\n";

// The exit codes told here are 0 when everything checks out and 1 when it does not. A usage error,
// such as a path that does not exist in check_exists, is exit 2.
const char kVerifyHelp[] =
    "Usage: onefile-pack verify FILE\n"
    "\n"
    "Decodes the whole payload block (FILE is a block or an executable built by onefile-pack)\n"
    "and checks what the launcher relies on: the header, the frame and its checksum when it\n"
    "has one, the padding and the trailer, every record and name, the end marker and that\n"
    "nothing follows it. Prints \"OK: ...\" and exits 0, or tells what is wrong and exits 1.\n"
    "An executable's block is read where the launcher reads it, at the start of its\n"
    "read-only data; a block anywhere else in the file is not the launcher's.\n";

// Two positionals, FILE then DIR. With a count of 2, positionals reports "expected FILE DIR" when
// fewer are given. The second blank line sets off the run-mode paragraph, and only the first blank
// line matters to usage_line.
const char kExtractHelp[] =
    "Usage: onefile-pack extract [--force] [--all] FILE DIR\n"
    "\n"
    "Writes the entries of a payload block (FILE is a block or an executable built by\n"
    "onefile-pack) into DIR as the launcher would unpack them, '\\' becoming '/'. DIR is\n"
    "created if missing, with the folders above it. A DIR that holds anything is refused\n"
    "(the next build --dir would pack what was there too), unless --force: then the\n"
    "entries go in beside it, and a file already there is replaced by a new one (never\n"
    "written into, so a hard link to it elsewhere keeps its contents). Names\n"
    "that are absolute, hold a drive or colon, '.' or '..' or empty components, or are\n"
    "otherwise not what pack would accept, are refused: nothing is ever written outside DIR,\n"
    "not even through a link already in it. On a damaged block, what came before the damage\n"
    "stays and the message says so.\n"
    "\n"
    "Of an executable built in run mode only the application's files are written, not the\n"
    "launcher's own onefile-run.dll and onefile-run.settings ('list' shows the settings), so\n"
    "that DIR is what 'build --run' packs again; --all writes those two as well.\n";

// Returns a command's synopsis and a pointer to its --help, with no final newline. For example,
// usage_line("list") gives "Usage: onefile-pack list FILE\n(onefile-pack list --help says more)".
std::string usage_line(const std::string& command) {
  // Only the commands in this table get their own synopsis. Any other string falls through to the
  // general line at the end.
  const std::pair<const char*, const char*> helps[] = {{"pack", kPackHelp},     {"build", kBuildHelp},
                                                       {"list", kListHelp},     {"verify", kVerifyHelp},
                                                       {"info", kInfoHelp},
                                                       {"extract", kExtractHelp}};
  for (const auto& [name, help] : helps) {
    if (command == name) {
      // Copied into a std::string so that find and substr can cut it.
      std::string text = help;
      // The synopsis may go on over indented lines.
      size_t end = text.find("\n\n");
      // find gives the first blank line, so the synopsis is everything before it: one line for
      // pack and four for build. A help without a blank line would give npos, and substr would
      // then keep the whole text.
      return text.substr(0, end) + "\n(onefile-pack " + name + " --help says more)";
    }
  }
  // Cuts kUsage at its first newline, giving "Usage: onefile-pack COMMAND [ARGS]", then points to
  // the program's own --help.
  return std::string(kUsage).substr(0, std::string(kUsage).find('\n')) + "\n(onefile-pack --help says more)";
}

}  // namespace onefile::cli
