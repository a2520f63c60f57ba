// onefile-pack build: a launcher executable around a block packed from --main and --dir,
// from --run's program and --dir (run mode), or given with --block.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builder/base/error.h"
#include "builder/base/files.h"
#include "builder/base/utf.h"
#include "builder/cli/commands.h"
#include "builder/cli/pack_steps.h"
#include "builder/cli/usage.h"
#include "builder/executable/app_identity.h"
#include "builder/executable/build_executable.h"
#include "builder/executable/imports.h"
#include "builder/executable/main_module_check.h"
#include "builder/executable/manifest.h"
#include "builder/executable/program_resources.h"
#include "builder/executable/version_resource.h"
#include "builder/inspect/audit.h"
#include "builder/inspect/inspect.h"
#include "builder/inspect/rebuild.h"
#include "builder/pack/names.h"
#include "builder/pack/pack.h"
#include "builder/pack/run_mode.h"
#include "builder/pack/unpack_template.h"
#include "runner/run_settings.h"

namespace onefile::cli {
namespace {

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

// For a --run program --dir does not hold: "; --dir D has a/x.exe, b/x.exe" naming the
// first few of --dir's files by that file name (letter case ignored, as --run matches),
// sorted, with '/' separators as --run takes them; empty when there is none. A program
// put one folder down (dist/, bin/) is the common slip.
std::string same_names(const std::vector<pack_input>& found, const std::u16string& program, const std::string& dir) {
  constexpr size_t kShown = 3;
  const size_t slash = program.find_last_of(u"\\/");
  const std::u16string wanted = fold_case(slash == std::u16string::npos ? program : program.substr(slash + 1));
  std::vector<std::string> names;
  for (const pack_input& input : found) {
    size_t at = input.name.rfind(u'\\');
    std::u16string_view leaf = std::u16string_view(input.name).substr(at == std::u16string::npos ? 0 : at + 1);
    if (fold_case(leaf) != wanted) continue;
    std::u16string name = input.name;
    std::replace(name.begin(), name.end(), u'\\', u'/');
    names.push_back(printable(name));
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string listed = "; --dir " + printable(dir) + " has ";
  for (size_t i = 0; i < names.size() && i < kShown; ++i) listed += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kShown) listed += " and " + count(names.size() - kShown, "other", "others");
  return listed;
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
  if (const std::string* chosen = text("--first-start-message")) {
    if (chosen->empty()) throw usage_error("--first-start-message needs a text: the line to show");
    identity.first_start_message = *chosen;
  }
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
  identity.internal_name = given.internal_name;
  identity.original_filename = given.original_filename;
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

// The options that set one thing share a key: --like leaves a setting to the command line
// when any of them is given there.
std::string setting_key(const std::string& option) {
  if (option == "-o") return "--output";
  if (option == "--no-checksum") return "--checksum";
  if (option == "--console") return "--windowed";
  if (option == "--no-first-start-message") return "--first-start-message";
  if (option == "--uac-admin" || option == "--manifest") return "--execution-level";
  return option;
}

// Reads --like's executable and takes its settings through `take`, each one the command
// line (`given`) does not set: a command line with --main or --block sets no run mode, and
// one with --block no pack options. Anything wrong with the file is a usage error naming it.
template <typename Take>
like_settings take_like(const std::string& path, const std::set<std::string>& given, Take take) {
  check_exists("--like", path);
  audit_facts facts;
  try {
    mapped_file mapped(path);
    read_audit(mapped.data(), mapped.size(), facts);
  } catch (const error& e) {
    throw usage_error("--like " + printable(path) + ": " + e.what());
  }
  like_settings like = settings_for_like(facts, path);
  if (!like.problem.empty()) {
    throw usage_error("--like " + printable(path) + " is not one build can make again: " + like.problem);
  }
  const bool other_mode = given.count("--main") || given.count("--block");
  std::vector<std::string> words = {"build"};
  for (const auto& [option, value] : like.options) {
    bool run_option = option == "--run" || option == "--arg" || option == "--env" || option == "--prepend-path" ||
                      option == "--workdir";
    if (given.count(setting_key(option)) || (run_option && other_mode) ||
        (option == "--no-checksum" && given.count("--block"))) {
      continue;
    }
    words.push_back(option + (value ? "=" + *value : ""));
  }
  arguments taken(words);
  while (taken.next()) {
    if (!take(taken)) throw error("--like gave the unknown option " + taken.current());
  }
  return like;
}

}  // namespace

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
  std::optional<std::string> manifest_path, like_path;
  bool quiet = false;
  std::set<std::string> given;  // the settings given on the command line, by setting_key
  // One option of the command line or of --like's settings; false when it is none of build's.
  auto take = [&](arguments& args) {
    given.insert(setting_key(args.current()));
    if (take_pack_option(args, request) || take_quiet(args, quiet)) return true;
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
    } else if (args.is("--no-first-start-message")) {
      args.no_value();  // the default; the option's opposite, so that a script can say so
    } else if (args.is("--manifest")) {
      manifest_path = args.path_value("a file");
    } else if (args.is("--company") || args.is("--product") || args.is("--version") ||
               args.is("--description") || args.is("--unpack-template") || args.is("--app-id") ||
               args.is("--unpack-root-env") || args.is("--copyright") || args.is("--file-version") ||
               args.is("--product-version") || args.is("--execution-level") || args.is("--first-start-message")) {
      std::string name = args.current();
      texts[name] = args.value();
    } else {
      return false;
    }
    return true;
  };
  while (args.next()) {
    if (shows_help(args, kBuildHelp, out)) return 0;
    if (args.is("--like")) {
      like_path = args.path_value("an executable");
    } else if (!take(args)) {
      args.unknown();
    }
  }
  std::optional<like_settings> like;
  if (like_path) like = take_like(*like_path, given, take);
  std::ostream& say = quiet ? silenced() : err;
  if (run && !run_program) throw usage_error("--arg, --env, --prepend-path and --workdir go with --run PROGRAM");
  if (run_program && request.main) throw usage_error("--run and --main exclude each other: give one");
  if (run_program && block) throw usage_error("--run and --block exclude each other: give one");
  if (run_program && !request.dir) throw usage_error("--run needs --dir DIR, the folder that holds the program");
  if (block && (request.main || request.dir || request.has_pack_options)) {
    throw usage_error("--block takes a finished block: no --main, --dir or pack options with it");
  }
  if (like && like->main_entry && !block && !request.main && !run_program && request.dir) {
    std::string dir = request.dir->substr(0, request.dir->find_last_not_of('/') + 1);
    request.main = dir + "/" + *utf16_to_utf8(*like->main_entry);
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
  if (like) {
    if (!given.count("--execution-level")) identity.manifest = like->manifest;
    identity.internal_name = like->internal_name;
    identity.original_filename = like->original_filename;
  }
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
  const std::pair<const char*, const std::optional<std::string>*> inputs_given[] = {
      {"--main", &request.main}, {"--dir", &request.dir},   {"--block", &block},
      {"--stub", &stub_path},    {"--icon", &icon},         {"--manifest", &manifest_path}};
  for (const auto& [option, path] : inputs_given) {
    if (*path) check_exists(option, **path);
  }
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
  if (like && like->icon_file && !icon) {
    icon = work.file("like.ico");
    output_file ico(*icon, false);
    ico.write(like->icon_file->data(), like->icon_file->size());
    ico.commit();
    icon_shown = "the icon of --like " + printable(*like_path);
  }
  if (run) {
    std::vector<std::string> notes;
    std::vector<pack_input> found = collect_folder(*request.dir, nullptr, &target, &notes, &request.excludes);
    print_notes(notes, request, say);
    // Run mode's own two entries come first; --dir may hold no file Windows takes for them.
    check_run_entries(found);
    // The program and the PATH folders are matched against --dir's files as Windows
    // matches names (letter case ignored), and stored as --dir spells them, so that both
    // builders write the same settings whatever case was typed.
    const pack_input* program = find_entry(found, program_name);
    if (program == nullptr) {
      std::string program_path = path_under(*request.dir, program_name);
      struct stat info;
      std::string elsewhere = same_names(found, program_name, *request.dir);
      if (stat(program_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw usage_error("the program " + printable(run->program) + " is not a file in --dir " +
                          printable(*request.dir) + elsewhere);
      }
      throw usage_error("the program " + printable(run->program) + " is not among the files of --dir" + elsewhere);
    }
    program_name = program->name;
    const std::string program_path = program->path;
    for (std::string& folder : run->path) folder = folder_of_dir(found, folder);
    program_subsystem program_kind = check_run_program(program_path).subsystem;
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
  if (*subsystem == launcher_subsystem::windowed && !identity.first_start_message.empty()) {
    throw usage_error("--first-start-message is for a console launcher: a windowed one (--windowed, or the "
                      "default for --run's windowed program) has no console to write it to");
  }
  std::vector<pe::resource> resources = application_resources(identity, *output, icon ? &*icon : nullptr,
                                                              icon_shown ? &*icon_shown : nullptr);
  if (!run && !block) {
    check_main_module(*request.main);
    std::vector<std::string> notes;
    inputs = collect_inputs(*request.main, request.dir, &target, &notes, &request.excludes);
    print_notes(notes, request, say);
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
    length = pack_to_file(block_path, inputs, request.options, err, quiet ? std::nullopt : progress_after);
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

}  // namespace onefile::cli
