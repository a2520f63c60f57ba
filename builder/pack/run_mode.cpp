/*
 * Checks a --run request and the program it names, then writes the launcher module and its
 * settings into a work folder. check_run_program reads the program's PE headers and maps its
 * subsystem to console or windowed. check_run_request validates every name, variable, folder and
 * argument up front and returns the program's entry name. write_run_files uses that name and the
 * subsystem to encode the settings as NUL-terminated UTF-16 strings (a magic string, then
 * key/value pairs, then an empty string) and refuses them above kRunSettingsLimit bytes.
 */
#include "builder/pack/run_mode.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "runner/run_settings.h"
#include "builder/base/error.h"
#include "builder/base/builtin_stub.h"
#include "builder/pe/pe_format.h"
#include "builder/pe/pe_image.h"
#include "builder/pe/program_kind.h"
#include "builder/pack/names.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

// PE optional-header subsystem values; any other value is refused by check_run_program.
constexpr uint16_t kSubsystemWindowsGui = 2;
constexpr uint16_t kSubsystemWindowsCui = 3;

// Throws usage_error naming `what` on invalid UTF-8; some callers use it only to validate and drop
// the result.
std::u16string utf16(const std::string& text, const std::string& what) {
  std::optional<std::u16string> converted = utf8_to_utf16(text);
  if (!converted) throw usage_error(what + " is not valid UTF-8: " + printable(text));
  return *converted;
}

// A relative name with either separator, as an entry name with '\'; refused when it is
// absolute, names a drive or climbs out with "..".
std::u16string relative_name(const std::string& given, const std::string& what) {
  std::u16string name = utf16(given, what);
  for (char16_t& c : name) {
    if (c == u'/') c = u'\\';
  }
  // After '/' becomes '\', an empty name, a leading '\' or a drive letter such as "C:x" counts as
  // outside.
  bool outside = name.empty() || name[0] == u'\\' || (name.size() >= 2 && name[1] == u':');
  // Walks each '\'-separated component; `start <= size` also visits the empty component after a
  // trailing '\'. For example "bin/../x.exe" becomes "bin\..\x.exe", and the component at start 4
  // is exactly "..", so it is refused.
  for (size_t start = 0; !outside && start <= name.size();) {
    size_t end = name.find(u'\\', start);
    if (end == std::u16string::npos) end = name.size();
    if (name.compare(start, end - start, u"..") == 0) outside = true;
    start = end + 1;
  }
  if (outside) throw usage_error(what + " " + printable(given) + " is outside --dir: give a path relative to it");
  std::string problem = entry_name_problem(name);
  if (!problem.empty()) throw usage_error(what + " " + printable(given) + ": " + problem);
  return name;
}

// Windows keeps a variable's name up to its first '='; one with no name, or with control
// characters, cannot be set.
void check_env(const std::string& entry) {
  size_t equals = entry.find('=');
  if (equals == std::string::npos) {
    throw usage_error("--env " + printable(entry) + " has no '=': give NAME=VALUE");
  }
  std::string name = entry.substr(0, equals);
  bool control = false;
  // Scans the whole entry, value included, not just the name before '='.
  for (unsigned char c : entry) control = control || c < 0x20 || c == 0x7F;
  if (name.empty() || control) {
    throw usage_error("--env " + printable(entry) +
                      ": not a variable Windows can set (an empty name, or control characters)");
  }
  // The converted text is discarded; this only refuses invalid UTF-8.
  utf16(entry, "--env");
}

// Writes each UTF-16 unit, then a zero unit as terminator.
void put_string(bytes& out, const std::u16string& text) {
  for (char16_t c : text) pe::put16(out, static_cast<uint16_t>(c));
  pe::put16(out, 0);
}

void put_pair(bytes& out, const char* key, const std::u16string& value) {
  put_string(out, ascii16(key));
  put_string(out, value);
}

void write_bytes(const std::string& path, const unsigned char* data, size_t size) {
  output_file file(path, false);
  file.write(data, size);
  file.commit();
}

}  // namespace

run_program check_run_program(const std::string& path) {
  mapped_file file(path);
  std::string shown = "the program " + printable(path);
  std::optional<pe::image> exe;
  pe::program_kind kind;
  try {
    exe.emplace(file.data(), file.size());
    kind = pe::read_program_kind(*exe);
  } catch (const error& e) {
    throw usage_error(shown + " is " + e.what() + "; --run takes a Windows program for x86-64 or x86");
  }
  // read_program_kind decides this; x86 programs pass as well as x86-64.
  if (!kind.runs_on_x86_64()) {
    throw usage_error(shown + " is for " + pe::machine_name(kind.machine) +
                      ", which x86-64 Windows cannot start: --run takes a program for x86-64 or x86");
  }
  // A program must have the executable-image flag set and the DLL flag clear.
  if ((exe->file_characteristics() & pe::kFileDll) != 0 || (exe->file_characteristics() & pe::kFileExecutable) == 0) {
    throw usage_error(shown + " is a DLL, not a program; --run takes a program (.exe)");
  }
  uint16_t subsystem = exe->subsystem();
  if (subsystem == kSubsystemWindowsCui) return {program_subsystem::console, kind};
  if (subsystem == kSubsystemWindowsGui) return {program_subsystem::windows, kind};
  throw usage_error(shown + " is for subsystem " + std::to_string(subsystem) +
                    ", neither a console nor a windowed program");
}

std::u16string check_run_request(const run_request& request) {
  std::u16string program = relative_name(request.program, "--run");
  for (const std::string& entry : request.env) check_env(entry);
  for (const std::string& folder : request.path) {
    // "." and empty folders skip the name checks; write_run_files stores "." as an empty value.
    if (folder != "." && !folder.empty()) relative_name(folder, "--prepend-path");
  }
  for (const std::string& arg : request.args) utf16(arg, "--arg");
  // Only the two named workdir values are accepted.
  if (request.workdir != kRunWorkdirInherit && request.workdir != kRunWorkdirProgram) {
    throw usage_error("--workdir takes 'inherit' or 'program', not " + printable(request.workdir));
  }
  return program;
}

run_files write_run_files(const run_request& request, const std::u16string& program_name,
                          program_subsystem subsystem, const std::string& work) {
  bytes settings;
  put_string(settings, ascii16(kRunSettingsMagic));
  put_pair(settings, kRunKeyProgram, program_name);
  // Arguments and variables are converted again here, so check_run_request must run first for
  // these to be known-good.
  for (const std::string& arg : request.args) put_pair(settings, kRunKeyArg, utf16(arg, "--arg"));
  for (const std::string& entry : request.env) put_pair(settings, kRunKeyEnv, utf16(entry, "--env"));
  for (const std::string& folder : request.path) {
    put_pair(settings, kRunKeyPath, folder == "." ? u"" : relative_name(folder, "--prepend-path"));
  }
  put_pair(settings, kRunKeyWorkdir, ascii16(request.workdir.c_str()));
  put_pair(settings, kRunKeySubsystem,
           ascii16(subsystem == program_subsystem::windows ? kRunSubsystemWindows : kRunSubsystemConsole));
  // The empty string after the last pair ends the list for the reader.
  put_string(settings, u"");
  // The limit counts bytes of the whole encoding, the final terminator included.
  if (settings.size() > kRunSettingsLimit) {
    throw usage_error("the run settings take " + std::to_string(settings.size()) + " bytes, more than the " +
                      std::to_string(kRunSettingsLimit) + " the launcher reads: store fewer or shorter values");
  }
  // Both files go into `work` under fixed names, and each is committed only after its full write.
  run_files files{work + "/" + kRunModuleName, work + "/" + kRunSettingsName};
  write_bytes(files.module, onefile_builtin_runner, static_cast<size_t>(onefile_builtin_runner_size));
  write_bytes(files.settings, settings.data(), settings.size());
  return files;
}

}  // namespace onefile
