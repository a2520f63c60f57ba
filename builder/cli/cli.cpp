#include "builder/cli/cli.h"

#include <zstd.h>
#if defined(__GLIBC__)
#include <dlfcn.h>
#endif

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <optional>

#include "payload/format.h"
#include "builder/inspect/audit.h"
#include "builder/inspect/block.h"
#include "builder/base/error.h"
#include "builder/executable/build_executable.h"
#include "builder/executable/main_module_check.h"
#include "builder/executable/manifest.h"
#include "builder/executable/version_resource.h"
#include "builder/executable/program_resources.h"
#include "builder/inspect/extract.h"
#include "builder/base/files.h"
#include "builder/inspect/inspect.h"
#include "builder/inspect/run_settings_view.h"
#include "builder/base/interrupt.h"
#include "builder/pack/exclude.h"
#include "builder/pack/pack.h"
#include "builder/pack/run_mode.h"
#include "runner/run_settings.h"
#include "builder/pack/names.h"
#include "builder/pack/unpack_template.h"
#include "builder/base/utf.h"
#include "builder/executable/app_identity.h"
#include "builder/executable/imports.h"

// Set by the build for onefile-pack --version. ONEFILE_LIBZSTD_ORIGIN (cmake/zstd.cmake,
// for whatever links zstd_full): the Debian package and revision of the libzstd this
// program is built with. ONEFILE_STUB_LIBZSTD (cmake/builtin_stub.cmake): the Debian
// source revision of libzstd in the stub it carries, as recorded beside it; empty if not.
#ifndef ONEFILE_LIBZSTD_ORIGIN
#error "ONEFILE_LIBZSTD_ORIGIN names the libzstd this program is built with; link the zstd_full target"
#endif
#ifndef ONEFILE_STUB_LIBZSTD
#error "ONEFILE_STUB_LIBZSTD names the libzstd in the carried stub; see onefile_carry_stub()"
#endif

namespace onefile {
namespace {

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

const char kBuildHelp[] =
    "Usage: onefile-pack build (--main FILE [--dir DIR] | --run PROGRAM --dir DIR | --block BLOCK)\n"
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
    "  --icon FILE.ico     the program's icon, from an icon file\n"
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
    "  --windowed          a windowed (GUI) program: neither it nor the application's\n"
    "                      process ever opens a console window; a message of the launcher\n"
    "                      goes to standard error (or output) when that is a file or a\n"
    "                      pipe, else into a message box titled with the product name\n"
    "  --console           a console program. The default with --main or --block; with --run\n"
    "                      the program's own kind (a windowed program, a windowed launcher)\n"
    "  --stub FILE         the launcher stub to write the executable from (default: the one\n"
    "                      built into this program)\n"
    "  -h, --help          show this help\n"
    "\n"
    "The main module must be an x86-64 DLL that exports run_code; anything else is refused.\n"
    "The texts go into the version resource and into the launcher's path templates, where\n"
    "{COMPANY} and {PRODUCT} are made valid folder names: characters Windows refuses become\n"
    "'_', dots and spaces at the end are dropped, a device name (CON, NUL, ...) gets a '_' in\n"
    "front; a text that is a valid folder name already stays as it is.\n"
    "\n" NAME_RULES;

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

const char kInfoHelp[] =
    "Usage: onefile-pack info [--json] FILE\n"
    "\n"
    "Shows what an executable built by onefile-pack will do when it runs, before its\n"
    "entries: the launcher's settings (console or windowed; where it unpacks, per run or\n"
    "into a cache, with the template, the cache's build identity and application id; the\n"
    "variable that may replace the unpack root), its version texts and the execution level\n"
    "its manifest requests; for run mode, the program, the stored arguments, the variables,\n"
    "the folders put in front of PATH and the working directory; then the entries as 'list'\n"
    "shows them. Of a block alone, the run settings and the entries. Texts are shown as\n"
    "'list' shows them, between quotes, with control and reordering characters escaped.\n"
    "  --json   the same facts and the entries as one JSON object, for scripts (the\n"
    "           README describes its members); strings escape every character outside\n"
    "           printable ASCII as \\uXXXX, so any name comes back from a JSON parser as it is\n"
    "A damaged file gets the error 'list' and 'verify' give (exit 1); --json then prints\n"
    "nothing on standard output.\n";

const char kVerifyHelp[] =
    "Usage: onefile-pack verify FILE\n"
    "\n"
    "Decodes the whole payload block (FILE is a block or an executable built by onefile-pack)\n"
    "and checks what the launcher relies on: the header, the frame and its checksum when it\n"
    "has one, the padding and the trailer, every record and name, the end marker and that\n"
    "nothing follows it. Prints \"OK: ...\" and exits 0, or tells what is wrong and exits 1.\n"
    "An executable's block is read where the launcher reads it, at the start of its\n"
    "read-only data; a block anywhere else in the file is not the launcher's.\n";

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

// Options of one command, "--name VALUE" or "--name=VALUE".
class arguments {
 public:
  arguments(const std::vector<std::string>& args) : args_(args) {}

  bool next() {
    if (++index_ >= args_.size()) return false;
    const std::string& arg = args_[index_];
    size_t equals = arg.find('=');
    inline_value_.reset();
    if (!options_done_ && arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name_ = arg.substr(0, equals);
      inline_value_ = arg.substr(equals + 1);
    } else {
      name_ = arg;
    }
    if (!options_done_ && arg == "--") {
      options_done_ = true;
      return next();
    }
    return true;
  }

  bool is_option() const { return !options_done_ && name_.size() > 1 && name_[0] == '-'; }
  bool is(const char* long_name, const char* short_name = nullptr) const {
    return is_option() && (name_ == long_name || (short_name != nullptr && name_ == short_name));
  }
  const std::string& current() const { return name_; }

  std::string value() {
    once();
    if (inline_value_) return *inline_value_;
    if (index_ + 1 >= args_.size()) throw command_line_error(name_ + " needs a value");
    return args_[++index_];
  }

  // The value of an option that takes a path: an option in its place is a slip (a value
  // left out), named as such. A file whose name starts with '-' is given as --opt=-name
  // or ./-name.
  std::string path_value(const char* what) {
    if (!inline_value_ && index_ + 1 < args_.size()) {
      const std::string& next = args_[index_ + 1];
      if (next.size() > 1 && next[0] == '-') {
        throw command_line_error(name_ + " needs " + what + ", not the option " + next);
      }
    }
    return value();
  }

  // A value of an option that may be given again and again (each adds one): the next
  // argument as it is, even when it starts with '-'.
  std::string repeated_value() {
    if (inline_value_) return *inline_value_;
    if (index_ + 1 >= args_.size()) throw command_line_error(name_ + " needs a value");
    return args_[++index_];
  }

  int number() {
    std::string option = name_;
    std::string text = value();
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
      throw command_line_error(option + " expects a number, not \"" + text + "\"");
    }
    return std::stoi(text);
  }

  void no_value() {
    if (inline_value_) throw command_line_error(name_ + " takes no value");
    once();
  }

  // Each option may be given once: a second one would silently win over the first.
  // Options that set the same thing (-o and --output, --checksum and --no-checksum) count
  // as one.
  void once() {
    std::string key = name_ == "-o"              ? "--output"
                      : name_ == "--no-checksum" ? "--checksum"
                      : name_ == "--console"     ? "--windowed"
                      : name_ == "--uac-admin"   ? "--execution-level"
                                                 : name_;
    for (const std::string& seen : seen_) {
      if (seen == key) throw command_line_error(name_ + " given twice (or with its opposite): give it once");
    }
    seen_.push_back(key);
  }

  [[noreturn]] void unknown() const {
    if (is_option()) throw command_line_error("unknown option " + name_);
    throw command_line_error("unexpected argument \"" + name_ + "\"");
  }

 private:
  const std::vector<std::string>& args_;
  size_t index_ = 0;  // args_[0] is the command
  std::string name_;
  std::optional<std::string> inline_value_;
  bool options_done_ = false;
  std::vector<std::string> seen_;
};

// Shows how far a long pack has come, on a terminal only, and only once it has taken
// more than a moment. The line is redrawn in place and blanked at the end with spaces, not
// an escape sequence, which a Windows console shows as text unless told otherwise.
class progress_line {
 public:
  progress_line(std::ostream& err, progress_delay after) : err_(err), after_(after), start_(clock::now()) {}
  ~progress_line() {
    if (shown_ != 0) err_ << "\r" << std::string(shown_, ' ') << "\r" << std::flush;
  }

  std::function<void(uint64_t, uint64_t)> callback() {
    if (!after_) return {};
    return [this](uint64_t done, uint64_t total) { update(done, total); };
  }

 private:
  using clock = std::chrono::steady_clock;

  void update(uint64_t done, uint64_t total) {
    clock::time_point now = clock::now();
    if (now - start_ < *after_ || now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    char line[128];
    int length = std::snprintf(line, sizeof line, "onefile-pack: packing %3d%% (%.1f of %.1f MiB)",
                               static_cast<int>(total == 0 ? 100 : done * 100 / total), done / 1048576.0,
                               total / 1048576.0);
    shown_ = std::max(shown_, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof line) - 1)));
    err_ << "\r" << line << std::flush;
  }

  std::ostream& err_;
  progress_delay after_;
  size_t shown_ = 0;  // the longest line drawn, in bytes (ASCII)
  clock::time_point start_;
  clock::time_point last_;
};

struct pack_request {
  std::optional<std::string> main;
  std::optional<std::string> dir;
  pack_options options;
  exclude_list excludes;
  bool has_pack_options = false;
};

// Takes the current argument when it is a pack option.
bool take_pack_option(arguments& args, pack_request& request) {
  if (args.is("--main")) {
    request.main = args.path_value("a file");
  } else if (args.is("--dir")) {
    request.dir = args.path_value("a folder");
  } else if (args.is("--level")) {
    request.options.level = args.number();
    request.has_pack_options = true;
  } else if (args.is("--window-log")) {
    request.options.window_log = args.number();
    request.has_pack_options = true;
  } else if (args.is("--checksum")) {
    args.no_value();
    request.options.checksum = true;
    request.has_pack_options = true;
  } else if (args.is("--no-checksum")) {
    args.no_value();
    request.options.checksum = false;
    request.has_pack_options = true;
  } else if (args.is("--frames")) {
    std::string form = args.value();
    unsigned long long bytes = form.find_first_not_of("0123456789") == std::string::npos && form.size() < 12
                                   ? std::stoull(form) : 0;
    if (form != "split" && form != "one" && bytes < 4096) {
      throw usage_error("--frames takes split, one or a count of 4096 bytes or more, not " + form);
    }
    request.options.frame_size = form == "one" ? 0 : form == "split" ? kDefaultFrameSize : bytes;
    request.has_pack_options = true;
  } else if (args.is("--exclude")) {
    request.excludes.add(args.repeated_value());
    request.has_pack_options = true;
  } else {
    return false;
  }
  return true;
}

// --quiet, of pack and build: what they would say on success goes nowhere.
bool take_quiet(arguments& args, bool& quiet) {
  if (!args.is("--quiet")) return false;
  args.no_value();
  quiet = true;
  return true;
}

std::ostream& silenced() {
  static std::ostream nowhere(nullptr);  // no buffer: every write is dropped
  return nowhere;
}

bool wants_help(arguments& args) {
  if (!args.is("--help", "-h")) return false;
  args.no_value();
  return true;
}

// The output and the inputs named on the command line, checked before anything is read:
// the output must be a new or a regular, writable file, and neither an input nor inside
// --dir (the walk also stops where links lead into its folder).
output_target checked_output(const std::string& output, const pack_request& request,
                             const std::optional<std::string>& block) {
  output_target target = check_output(output);
  if (request.main) check_not_input(target, *request.main, "--main");
  if (block) check_not_input(target, *block, "--block");
  if (request.dir) check_not_inside(target, *request.dir, "--dir");
  return target;
}

void print_notes(const std::vector<std::string>& notes, std::ostream& err) {
  for (const std::string& note : notes) err << "onefile-pack: " << note << "\n";
}

// --exclude leaves out files of --dir only, and never the entry the application starts
// from: `what` names it ("the main module", "the --run program"), `name` its entry name.
void check_excludes(const pack_request& request, const std::string& what, const std::string& name) {
  if (request.excludes.empty()) return;
  if (!request.dir) throw usage_error("--exclude leaves out files of --dir: give --dir DIR");
  std::optional<std::u16string> name16 = utf8_to_utf16(name);
  if (!name16) return;  // refused with its reason when the inputs are read
  for (char16_t& c : *name16) {
    if (c == u'/') c = u'\\';
  }
  if (const std::string* pattern = request.excludes.match_with_folders(*name16, false)) {
    throw usage_error("--exclude would leave out " + what + " " + printable(*name16) + ", which is always packed: " +
                      printable(*pattern));
  }
}

void warn_unused_excludes(const pack_request& request, std::ostream& say) {
  for (const std::string& pattern : request.excludes.unused()) {
    say << "onefile-pack: warning: --exclude " << printable(pattern) << " matched nothing under --dir\n";
  }
}

std::string count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Packs into `sink`, showing progress; returns the block's length.
uint64_t pack(const std::vector<pack_input>& inputs, const pack_options& options, const byte_sink& sink,
              std::ostream& err, progress_delay progress_after) {
  progress_line progress(err, progress_after);
  pack_options with_progress = options;
  with_progress.progress = progress.callback();
  return pack_block(inputs, with_progress, sink);
}

int command_pack(arguments& args, std::ostream& out, std::ostream& err, progress_delay progress_after) {
  pack_request request;
  std::optional<std::string> output;
  bool quiet = false;
  while (args.next()) {
    if (wants_help(args)) {
      out << kPackHelp;
      return 0;
    }
    if (take_pack_option(args, request) || take_quiet(args, quiet)) continue;
    if (!args.is("--output", "-o")) args.unknown();
    output = args.path_value("a file");
  }
  std::ostream& say = quiet ? silenced() : err;
  if (!request.main) throw command_line_error("pack needs --main FILE");
  if (!output) throw command_line_error("pack needs -o BLOCK");
  check_pack_options(request.options);
  check_excludes(request, "the main module", base_name(*request.main));
  output_target target = checked_output(*output, request, std::nullopt);
  std::vector<std::string> notes;
  std::vector<pack_input> inputs = collect_inputs(*request.main, request.dir, &target, &notes, &request.excludes);
  print_notes(notes, say);
  warn_unused_excludes(request, say);
  output_file block(*output, false);
  auto sink = [&](const unsigned char* data, size_t size) { block.write(data, size); };
  uint64_t length = pack(inputs, request.options, sink, err, quiet ? std::nullopt : progress_after);
  block.commit();
  (quiet ? silenced() : out) << "packed " << count(inputs.size(), "entry", "entries") << " into " << *output << " ("
      << count(length, "byte", "bytes") << ")\n";
  return 0;
}

// In a cache the launcher keeps files of its own beside the entries and a record of them
// all: names that collide with those, or a record it would not read back, are refused
// before anything is written.
void check_cache_entries(const std::vector<pack_input>& inputs, size_t app_id_units) {
  std::vector<size_t> units;
  for (const pack_input& input : inputs) {
    std::string problem = cache_entry_problem(input.name);
    if (!problem.empty()) throw usage_error(problem + ": " + printable(input.name));
    units.push_back(input.name.size());
  }
  std::string problem = cache_record_problem(units, app_id_units);
  if (!problem.empty()) throw usage_error(problem);
}

// The program a build writes when neither --windowed nor --console is given: a launcher
// around a main module (or a finished block) is a console program, as it always was; in
// run mode the program's own kind decides (see command_build).
launcher_subsystem default_subsystem(const pack_request&) { return launcher_subsystem::console; }
// Refuses entries of --dir that the launcher would take for run mode's own two.
void check_run_entries(const std::vector<pack_input>& inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::u16string first = fold_case(std::u16string_view(inputs[i].name).substr(0, inputs[i].name.find(u'\\')));
    for (const char* own : {kRunModuleName, kRunSettingsName}) {
      if (first == fold_case(*utf8_to_utf16(own))) {
        throw usage_error(std::string("in run mode the payload's '") + own + "' is the launcher's own; --dir holds " +
                          printable(inputs[i].name));
      }
    }
  }
}

// The entry of `found` that Windows would open by `name` (letter case ignored), or null.
const pack_input* find_entry(const std::vector<pack_input>& found, const std::u16string& name) {
  std::u16string folded = fold_case(name);
  for (const pack_input& input : found) {
    if (fold_case(input.name) == folded) return &input;
  }
  return nullptr;
}

// A --prepend-path folder as --dir spells it ('.' kept: the unpack directory itself).
// Refuses one that is no folder of --dir's packed files: PATH would name a folder that
// the run never has.
std::string folder_of_dir(const std::vector<pack_input>& found, const std::string& given) {
  if (given == ".") return given;
  std::u16string folded = fold_case(*utf8_to_utf16(given));  // checked by check_run_request
  for (char16_t& c : folded) {
    if (c == u'/') c = u'\\';
  }
  while (!folded.empty() && folded.back() == u'\\') folded.pop_back();
  for (const pack_input& input : found) {
    if (input.name.size() > folded.size() && input.name[folded.size()] == u'\\' &&
        fold_case(std::u16string_view(input.name).substr(0, folded.size())) == folded) {
      return *utf16_to_utf8(input.name.substr(0, folded.size()));
    }
  }
  throw usage_error("--prepend-path " + printable(given) +
                    " names no folder of --dir that holds a packed file");
}

// One of run mode's own entries, written by the builder at `path`: its messages name the
// entry, never that path.
pack_input builtin_input(const std::string& path, const char* name) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) throw_system_error(std::string("run mode's ") + name, errno);
  return {path, *utf8_to_utf16(name), static_cast<uint64_t>(info.st_size)};
}

// The path of the entry `name` ('\' separators) under `dir`.
std::string path_under(const std::string& dir, const std::u16string& name) {
  std::string path = dir + "/" + *utf16_to_utf8(name);
  for (size_t i = dir.size() + 1; i < path.size(); ++i) {
    if (path[i] == '\\') path[i] = '/';
  }
  return path;
}

// The texts of `build` beyond resolve_identity's, as given.
template <typename Text>
void take_build_texts(app_identity& identity, Text text) {
  if (const std::string* chosen = text("--copyright")) identity.copyright = *chosen;
  // Checked here: an empty one would read as "not given".
  if (const std::string* chosen = text("--file-version")) {
    parse_version(*chosen, "--file-version");
    identity.file_version = *chosen;
  }
  if (const std::string* chosen = text("--product-version")) {
    parse_version(*chosen, "--product-version");
    identity.product_version = *chosen;
  }
  if (const std::string* chosen = text("--execution-level")) identity.execution_level = *chosen;
}

// --manifest's file, checked to be a manifest Windows can read.
std::string read_manifest(const std::string& path) {
  bytes contents = read_file(path);
  std::string xml(contents.begin(), contents.end());
  std::string problem = manifest_problem(xml);
  if (!problem.empty()) {
    throw usage_error("--manifest " + printable(path) + " is not a manifest Windows can read: " + problem);
  }
  return xml;
}

// Run mode: the program's version texts fill in those not given, and its icon stands in
// when no --icon is (written into `work`, where `icon` then points). A cache template
// that names a text taken from the program gets a warning: a runtime's texts are shared by
// every application packed with it.
template <typename Text>
app_identity identity_from_program(const app_identity& given, const std::string& program_path,
                                   const std::string& output, Text text, const temp_dir& work,
                                   std::optional<std::string>& icon, std::ostream& err) {
  program_resources found;
  {
    mapped_file program(program_path);
    found = read_program_resources(program.data(), program.size());
  }
  // The program's texts come as a whole or not at all, so that what a build says never
  // mixes the shipper's texts with a runtime's: its company, product, description and
  // copyright only when none of those four is given, its file and product versions only
  // when no version is given, its execution level only when no manifest option is.
  const bool texts_given = text("--company") || text("--product") || text("--description") || text("--copyright");
  const bool versions_given = text("--version") || text("--file-version") || text("--product-version");
  auto pick = [&](const char* option, const std::optional<std::string>& from_program,
                  bool group_given) -> const std::string* {
    if (const std::string* chosen = text(option)) return chosen;
    return from_program && !group_given ? &*from_program : nullptr;
  };
  app_identity identity = resolve_identity(output, pick("--company", found.company, texts_given),
                                           pick("--product", found.product, texts_given),
                                           pick("--version", found.version, versions_given),
                                           pick("--description", found.description, texts_given));
  identity.unpack_template = given.unpack_template;
  identity.app_id = given.app_id;
  identity.unpack_root_variable = given.unpack_root_variable;
  take_build_texts(identity, text);
  identity.manifest = given.manifest;
  if (!texts_given && found.copyright) identity.copyright = *found.copyright;
  if (!versions_given && found.file_version) identity.file_version = *found.file_version;
  if (identity.manifest.empty() && !text("--execution-level") && found.execution_level) {
    identity.execution_level = *found.execution_level;
  }
  check_identity(identity, output);
  if (!icon && found.icon_file) {
    icon = work.file("program.ico");
    output_file ico(*icon, false);
    ico.write(found.icon_file->data(), found.icon_file->size());
    ico.commit();
  }
  const std::pair<const char*, const char*> fields[] = {
      {"{COMPANY}", "--company"}, {"{PRODUCT}", "--product"}, {"{VERSION}", "--version"},
      {"{FILE_VERSION}", "--file-version"}, {"{PRODUCT_VERSION}", "--product-version"}};
  // {COMPANY} defaults to the product, so a product taken from the program counts too.
  const bool taken[] = {!texts_given && (found.company || found.product), !texts_given && found.product.has_value(),
                        !versions_given && found.version.has_value(), !versions_given && found.file_version.has_value(),
                        !versions_given && found.version.has_value()};
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (taken[i] && identity.unpack_template.find(fields[i].first) != std::string::npos) {
      err << "onefile-pack: warning: the cache template's " << fields[i].first << " comes from the program's own "
          << "version texts, which every application packed with this program shares; give " << fields[i].second
          << "\n";
    }
  }
  return identity;
}

int command_build(arguments& args, std::ostream& out, std::ostream& err, progress_delay progress_after) {
  pack_request request;
  std::optional<std::string> output, block, stub_path, icon;
  std::optional<launcher_subsystem> subsystem;
  std::optional<run_request> run;
  auto run_option = [&]() -> run_request& {
    if (!run) run.emplace();
    return *run;
  };
  std::optional<std::string> run_program, run_workdir;
  std::map<std::string, std::string> texts;
  std::optional<std::string> manifest_path;
  bool quiet = false;
  while (args.next()) {
    if (wants_help(args)) {
      out << kBuildHelp;
      return 0;
    }
    if (take_pack_option(args, request) || take_quiet(args, quiet)) continue;
    if (args.is("--output", "-o")) {
      output = args.path_value("a file");
    } else if (args.is("--block")) {
      block = args.path_value("a file");
    } else if (args.is("--stub")) {
      stub_path = args.path_value("a file");
    } else if (args.is("--icon")) {
      icon = args.path_value("a file");
    } else if (args.is("--windowed") || args.is("--console")) {
      subsystem = args.is("--windowed") ? launcher_subsystem::windowed : launcher_subsystem::console;
      args.no_value();
    } else if (args.is("--run")) {
      run_program = args.path_value("a program");
      run_option().program = *run_program;
    } else if (args.is("--arg")) {
      run_option().args.push_back(args.repeated_value());
    } else if (args.is("--env")) {
      run_option().env.push_back(args.repeated_value());
    } else if (args.is("--prepend-path")) {
      run_option().path.push_back(args.repeated_value());
    } else if (args.is("--workdir")) {
      run_option().workdir = args.value();
    } else if (args.is("--uac-admin")) {
      args.no_value();
      texts["--execution-level"] = "requireAdministrator";
    } else if (args.is("--manifest")) {
      manifest_path = args.path_value("a file");
    } else if (args.is("--company") || args.is("--product") || args.is("--version") ||
               args.is("--description") || args.is("--unpack-template") || args.is("--app-id") ||
               args.is("--unpack-root-env") || args.is("--copyright") || args.is("--file-version") ||
               args.is("--product-version") || args.is("--execution-level")) {
      std::string name = args.current();
      texts[name] = args.value();
    } else {
      args.unknown();
    }
  }
  std::ostream& say = quiet ? silenced() : err;
  if (run && !run_program) throw usage_error("--arg, --env, --prepend-path and --workdir go with --run PROGRAM");
  if (run_program && request.main) throw usage_error("--run and --main exclude each other: give one");
  if (run_program && block) throw usage_error("--run and --block exclude each other: give one");
  if (run_program && !request.dir) throw usage_error("--run needs --dir DIR, the folder that holds the program");
  if (block && (request.main || request.dir || request.has_pack_options)) {
    throw usage_error("--block takes a finished block: no --main, --dir or pack options with it");
  }
  if (!block && !request.main && !run_program) throw command_line_error("build needs --main FILE or --block BLOCK (or --run PROGRAM and --dir DIR)");
  if (request.main) {
    // The launcher takes a first entry of that name for run mode's module and starts the
    // program its settings name instead of loading it.
    std::string file_name = request.main->substr(request.main->find_last_of("/\\") + 1);
    std::optional<std::u16string> name = utf8_to_utf16(file_name);
    if (name && fold_case(*name) == fold_case(*utf8_to_utf16(kRunModuleName))) {
      throw usage_error(std::string("--main ") + printable(*name) + ": the name of run mode's own module; rename it");
    }
  }
  std::u16string program_name;
  if (run) program_name = check_run_request(*run);
  if (!output) throw command_line_error("build needs -o OUT.exe");
  auto text = [&](const char* name) -> const std::string* {
    auto it = texts.find(name);
    return it == texts.end() ? nullptr : &it->second;
  };
  app_identity identity = resolve_identity(*output, text("--company"), text("--product"), text("--version"),
                                           text("--description"));
  if (const std::string* chosen = text("--unpack-template")) identity.unpack_template = *chosen;
  if (const std::string* chosen = text("--app-id")) identity.app_id = *chosen;
  if (const std::string* chosen = text("--unpack-root-env")) identity.unpack_root_variable = *chosen;
  take_build_texts(identity, text);
  if (manifest_path) {
    if (text("--execution-level")) {
      throw usage_error("--execution-level and --uac-admin set the built-in manifest's level; with --manifest " +
                        printable(*manifest_path) + " write it in that manifest");
    }
  }
  check_identity(identity, *output);
  const bool subsystem_given = subsystem.has_value();
  if (!subsystem) subsystem = default_subsystem(request);
  if (!block) check_pack_options(request.options);
  if (run) check_excludes(request, "the --run program", run->program);
  if (request.main) check_excludes(request, "the main module", base_name(*request.main));
  output_target target = checked_output(*output, request, block);
  if (stub_path) check_not_input(target, *stub_path, "--stub");
  if (icon) check_not_input(target, *icon, "--icon");
  if (manifest_path) {
    check_not_input(target, *manifest_path, "--manifest");
    identity.manifest = read_manifest(*manifest_path);
  }
  launcher_stub stub(stub_path ? &*stub_path : nullptr);
  std::vector<pack_input> inputs;
  std::optional<std::string> icon_shown;
  temp_dir work;
  if (run) {
    std::vector<std::string> notes;
    std::vector<pack_input> found = collect_folder(*request.dir, nullptr, &target, &notes, &request.excludes);
    print_notes(notes, say);
    warn_unused_excludes(request, say);
    // Run mode's own two entries come first; --dir may hold no file Windows takes for them.
    check_run_entries(found);
    // The program and the PATH folders are matched against --dir's files as Windows
    // matches names (letter case ignored), and stored as --dir spells them, so that both
    // builders write the same settings whatever case was typed.
    const pack_input* program = find_entry(found, program_name);
    if (program == nullptr) {
      std::string program_path = path_under(*request.dir, program_name);
      struct stat info;
      if (stat(program_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw usage_error("the program " + printable(run->program) + " is not a file in --dir " +
                          printable(*request.dir));
      }
      throw usage_error("the program " + printable(run->program) + " is not among the files of --dir");
    }
    program_name = program->name;
    const std::string program_path = program->path;
    for (std::string& folder : run->path) folder = folder_of_dir(found, folder);
    program_subsystem program_kind = check_run_program(program_path);
    // Run mode's default is the program's own kind: a GUI program gets a windowed launcher.
    if (!subsystem_given) {
      subsystem = program_kind == program_subsystem::windows ? launcher_subsystem::windowed : launcher_subsystem::console;
    }
    bool icon_given = icon.has_value();
    identity = identity_from_program(identity, program_path, *output, text, work, icon, say);
    if (icon && !icon_given) icon_shown = "the icon of the program " + printable(run->program);
    run_files files = write_run_files(*run, program_name, program_kind, work.path());
    inputs = {builtin_input(files.module, kRunModuleName), builtin_input(files.settings, kRunSettingsName)};
    inputs.insert(inputs.end(), found.begin(), found.end());
    check_collisions(inputs);
  }
  std::vector<pe::resource> resources = application_resources(identity, *output, icon ? &*icon : nullptr,
                                                              icon_shown ? &*icon_shown : nullptr);
  if (!run && !block) {
    check_main_module(*request.main);
    std::vector<std::string> notes;
    inputs = collect_inputs(*request.main, request.dir, &target, &notes, &request.excludes);
    print_notes(notes, say);
    warn_unused_excludes(request, say);
  }
  if (!block) {
    // The application starts from its main module, or in run mode from its program.
    size_t start = 0;
    std::vector<packed_file> modules;
    for (const pack_input& input : inputs) {
      if (run && input.name == program_name) start = modules.size();
      modules.push_back({input.path, input.name});
    }
    for (const std::string& warning : missing_import_warnings(modules, start)) {
      say << "onefile-pack: warning: " << warning << "\n";
    }
  }

  const std::u16string app_id = launcher_texts(identity, *output)[static_cast<size_t>(build_text::app_id)];
  if (!app_id.empty() && !block) check_cache_entries(inputs, app_id.size());

  uint64_t length;
  if (block) {
    mapped_file given(*block);
    length = given.size();
    if (!app_id.empty()) {
      std::vector<listed_entry> listed;
      try {
        list_block(block_span{given.data(), given.size()}, listed);
      } catch (const error& e) {
        throw error(*block + ": " + e.what());
      }
      std::vector<pack_input> named;
      for (const listed_entry& entry : listed) named.push_back({"", entry.name, entry.size});
      check_cache_entries(named, app_id.size());
    }
    build_executable(stub, given.data(), length, identity, std::move(resources), *output, *subsystem);
  } else {
    std::string block_path = work.file("payload.bin");
    {
      output_file packed(block_path, false);
      auto sink = [&](const unsigned char* data, size_t size) { packed.write(data, size); };
      length = pack(inputs, request.options, sink, err, quiet ? std::nullopt : progress_after);
      packed.commit();
    }
    mapped_file packed(block_path);
    build_executable(stub, packed.data(), length, identity, std::move(resources), *output, *subsystem);
  }
  {  // written, but named so that Windows will not start it
    std::string name = base_name(*output);
    std::string tail = name.size() >= 4 ? name.substr(name.size() - 4) : "";
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (tail != ".exe") {
      say << "onefile-pack: warning: " << *output << " does not end in .exe: Windows starts a program only by a "
          << "name that does (Explorer and cmd.exe pass over others)\n";
    }
  }
  (quiet ? silenced() : out) << "built " << *output << " (" << count(length, "byte", "bytes") << " of payload)\n";
  return 0;
}

// The single FILE (and DIR for extract) of the reading commands.
std::vector<std::string> positionals(arguments& args, const char* help, size_t count, std::ostream& out,
                                     bool& helped) {
  std::vector<std::string> found;
  helped = false;
  while (args.next()) {
    if (wants_help(args)) {
      out << help;
      helped = true;
      return found;
    }
    if (args.is_option() || found.size() == count) args.unknown();
    found.push_back(args.current());
  }
  if (found.size() < count) throw command_line_error(count == 1 ? "expected FILE" : "expected FILE DIR");
  return found;
}

// Runs `body` on the block in `path`, putting the file's name before any error about it.
template <typename Body>
void with_block(const std::string& path, Body body) {
  mapped_file file(path);
  try {
    body(locate_block(file.data(), file.size()));
  } catch (const usage_error&) {
    throw;
  } catch (const error& e) {
    throw error(path + ": " + e.what());
  }
}

int command_list(arguments& args, std::ostream& out) {
  bool helped;
  std::vector<std::string> files = positionals(args, kListHelp, 1, out, helped);
  if (helped) return 0;
  std::vector<listed_entry> entries;
  try {
    with_block(files[0], [&](block_span block) { list_block(block, entries); });
  } catch (const error&) {
    if (!entries.empty()) out << format_listing(entries);
    throw;
  }
  out << format_listing(entries);
  with_block(files[0], [&](block_span block) { out << describe_run_settings(block); });
  return 0;
}

int command_info(arguments& args, std::ostream& out) {
  std::optional<std::string> file;
  bool json = false;
  while (args.next()) {
    if (wants_help(args)) {
      out << kInfoHelp;
      return 0;
    }
    if (args.is("--json")) {
      args.no_value();
      json = true;
      continue;
    }
    if (args.is_option() || file) args.unknown();
    file = args.current();
  }
  if (!file) throw command_line_error("expected FILE");
  mapped_file mapped(*file);
  audit_facts facts;
  try {
    read_audit(mapped.data(), mapped.size(), facts);
  } catch (const usage_error&) {
    throw;
  } catch (const error& e) {
    // As `list`: the entries read before the damage, then the error; JSON would be cut.
    if (!json && !facts.entries.empty()) out << format_listing(facts.entries);
    throw error(*file + ": " + e.what());
  }
  out << (json ? format_audit_json(facts) : format_audit(facts));
  return 0;
}

int command_verify(arguments& args, std::ostream& out) {
  bool helped;
  std::vector<std::string> files = positionals(args, kVerifyHelp, 1, out, helped);
  if (helped) return 0;
  with_block(files[0], [&](block_span block) { out << format_verified(verify_block(block), block.size); });
  return 0;
}

// Whether `path` is a folder with anything in it (a file there would be replaced, the
// rest mixed with the payload's entries).
bool folder_holds_entries(const std::string& path) {
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  closedir(folder);
  return found;
}

int command_extract(arguments& args, std::ostream& out) {
  std::vector<std::string> files;
  bool force = false, all = false;
  while (args.next()) {
    if (wants_help(args)) {
      out << kExtractHelp;
      return 0;
    }
    if (args.is("--force") || args.is("--all")) {
      (args.is("--force") ? force : all) = true;
      args.no_value();
      continue;
    }
    if (args.is_option() || files.size() == 2) args.unknown();
    files.push_back(args.current());
  }
  if (files.size() < 2) throw command_line_error("expected FILE DIR");
  if (!force && folder_holds_entries(files[1])) {
    throw error(files[1] + " holds files already: extract into a new or empty folder, or give --force to add the "
                "entries there (replacing files of the same names)");
  }
  with_block(files[0], [&](block_span block) {
    // Run mode's own module and settings are the launcher's, not the application's: left
    // out, the folder is what `build --run` packs again.
    bool run_mode = !all && is_run_mode_block(block);
    extract_result result = extract_block(block, files[1], run_mode ? 2 : 0);
    out << "extracted " << count(result.entries, "entry", "entries") << " ("
        << count(result.bytes, "byte", "bytes") << ") into " << files[1];
    if (run_mode) {
      out << "; run mode's own " << kRunModuleName << " and " << kRunSettingsName
          << " left out ('list' shows the settings, --all writes them)";
    }
    out << "\n";
  });
  return 0;
}

// The libzstd this program runs on: its version and, where it is a shared library, its file.
std::string running_libzstd() {
  std::string text = std::string("libzstd ") + ZSTD_versionString();
#if defined(__GLIBC__)
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ZSTD_versionString), &info) != 0 && info.dli_fname != nullptr &&
      std::string(info.dli_fname).find(".so") != std::string::npos) {
    text += std::string(" from ") + info.dli_fname;
  }
#endif
  return text;
}

int command_version(arguments& args, std::ostream& out) {
  if (args.next()) args.unknown();
  const std::string stub_libzstd = ONEFILE_STUB_LIBZSTD;
  out << "onefile-pack\n"
      << "this program: " << running_libzstd() << ", built with " << ONEFILE_LIBZSTD_ORIGIN << "\n"
      << "the launcher stub it carries: "
      << (stub_libzstd.empty() ? "which libzstd its decoder is built from is not recorded"
                               : "libzstd's decoder built from Debian source package libzstd " + stub_libzstd)
      << "\n";
  return 0;
}

// The first line of a command's help ("Usage: ..."), and where the rest is, for the line
// that follows a usage error.
std::string usage_line(const std::string& command) {
  const std::pair<const char*, const char*> helps[] = {{"pack", kPackHelp},     {"build", kBuildHelp},
                                                       {"list", kListHelp},     {"verify", kVerifyHelp},
                                                       {"info", kInfoHelp},
                                                       {"extract", kExtractHelp}};
  for (const auto& [name, help] : helps) {
    if (command == name) {
      std::string text = help;
      // The synopsis may go on over indented lines.
      size_t end = text.find("\n\n");
      return text.substr(0, end) + "\n(onefile-pack " + name + " --help says more)";
    }
  }
  return std::string(kUsage).substr(0, std::string(kUsage).find('\n')) + "\n(onefile-pack --help says more)";
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            progress_delay progress_after) {
  std::string command = args.empty() ? "" : args[0];
  try {
    if (command.empty()) throw command_line_error("no command given (try 'onefile-pack --help')");
    arguments rest(args);
    if (command == "--help" || command == "-h" || command == "help") {
      out << kUsage;
      return 0;
    }
    if (command == "--version") return command_version(rest, out);
    if (command == "pack") return command_pack(rest, out, err, progress_after);
    if (command == "build") return command_build(rest, out, err, progress_after);
    if (command == "list") return command_list(rest, out);
    if (command == "verify") return command_verify(rest, out);
    if (command == "info") return command_info(rest, out);
    if (command == "extract") return command_extract(rest, out);
    throw command_line_error("unknown command \"" + command + "\" (try 'onefile-pack --help')");
  } catch (const interrupted& e) {
    err << "onefile-pack: " << e.what() << "\n";
    return 130;
  } catch (const command_line_error& e) {
    err << "onefile-pack: " << e.what() << "\n" << usage_line(command) << "\n";
    return 2;
  } catch (const usage_error& e) {
    err << "onefile-pack: " << e.what() << "\n";
    return 2;
  } catch (const error& e) {
    err << "onefile-pack: " << e.what() << "\n";
    return 1;
  } catch (const std::bad_alloc&) {
    err << "onefile-pack: out of memory\n";
    return 1;
  }
}

}  // namespace onefile
