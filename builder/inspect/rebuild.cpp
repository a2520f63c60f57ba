#include "builder/inspect/rebuild.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "builder/base/error.h"
#include "builder/base/files.h"
#include "builder/base/utf.h"
#include "builder/executable/app_identity.h"
#include "builder/executable/manifest.h"
#include "builder/inspect/audit.h"
#include "builder/pack/pack.h"
#include "payload/embedded.h"
#include "runner/run_settings.h"

namespace onefile {
namespace {

// Where the commands put the files and the new executable, relative to the shell's folder.
constexpr char kFolder[] = "rebuilt";
constexpr char kFiles[] = "rebuilt/files";
constexpr char kDefaultLevel[] = "asInvoker";

bool shows_itself(char32_t cp) {
  return !(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069));
}

// The build line (`like` false), or the settings build --like takes (`like` true: no
// program name, files or output, and every value that a build would otherwise derive from
// its output's name given, so that another name makes the same executable).
struct command {
  bool like = false;
  // Each option with its value, if it takes one.
  std::vector<std::pair<std::u16string, std::optional<std::u16string>>> options;
  std::vector<std::string> notes;  // what no option reproduces
  like_settings taken;             // with `like`: what no option gives

  void add(const char* option) { options.push_back({ascii16(option), std::nullopt}); }
  void add(const char* option, const std::u16string& value) { options.push_back({ascii16(option), value}); }
  void add(const char* option, const std::string& value) { add(option, utf8_to_utf16(value).value_or(u"")); }
};

// A path from the command line as UTF-16 (a name that is not UTF-8 as printable shows it).
std::u16string as_given(const std::string& path) {
  return utf8_to_utf16(path).value_or(utf8_to_utf16(printable(path)).value_or(u""));
}

std::u16string with_slashes(std::u16string text) {
  std::replace(text.begin(), text.end(), u'\\', u'/');
  return text;
}

std::vector<std::u16string> values(const run_settings_facts& run, const char* key) {
  std::vector<std::u16string> found;
  for (const auto& [k, v] : run.pairs) {
    if (k == ascii16(key)) found.push_back(v);
  }
  return found;
}

const std::string* or_null(const std::optional<std::string>& text) { return text ? &*text : nullptr; }

// The texts group (company, product, description, copyright): a run-mode build takes the
// program's when none of them is given; else each defaults from the output's name.
void add_texts(command& out, const launcher_facts& l, const program_resources* program, const std::string& output) {
  const std::optional<std::string>& company = l.resources.company;
  const std::optional<std::string>& product = l.resources.product;
  const std::optional<std::string>& description = l.resources.description;
  const std::optional<std::string>& copyright = l.resources.copyright;
  if (!product) return;  // no version resource: not this builder's
  // A program without a product has the output's name for one, which --like gives.
  if (program != nullptr && !(out.like && !program->product)) {
    app_identity taken = resolve_identity(output, or_null(program->company), or_null(program->product), nullptr,
                                          or_null(program->description));
    if (taken.company == company && taken.product == product && taken.description == description &&
        program->copyright == copyright) {
      return;
    }
  }
  app_identity plain = resolve_identity(output, nullptr, product ? &*product : nullptr, nullptr, nullptr);
  size_t before = out.options.size();
  if (out.like || *product != resolve_identity(output, nullptr, nullptr, nullptr, nullptr).product) {
    out.add("--product", *product);
  }
  if (company && *company != plain.company) out.add("--company", *company);
  if (description && *description != plain.description) out.add("--description", *description);
  if (copyright) out.add("--copyright", *copyright);
  // Given at all, so that the program's texts are not taken.
  if (program != nullptr && out.options.size() == before) out.add("--product", *product);
}

// The versions group (--version, --file-version, --product-version) alike: a run-mode
// build takes the program's file and product versions when none is given.
void add_versions(command& out, const launcher_facts& l, const program_resources* program) {
  auto text = [&](build_text which) { return utf16_to_utf8(l.texts[static_cast<size_t>(which)]).value_or(""); };
  const std::string version = text(build_text::version), file = text(build_text::file_version),
                    product = text(build_text::product_version);
  if (version.empty()) return;
  if (program != nullptr) {
    std::string taken = program->version.value_or(kDefaultVersion);
    if (version == taken && file == program->file_version.value_or(taken) && product == taken) return;
  }
  size_t before = out.options.size();
  if (version != kDefaultVersion) out.add("--version", version);
  if (file != version) out.add("--file-version", file);
  if (product != version) out.add("--product-version", product);
  if (program != nullptr && out.options.size() == before) out.add("--version", version);
}

command build_command(const audit_facts& facts, const std::string& file, bool like) {
  const launcher_facts& l = *facts.launcher;
  const program_resources* program = facts.program ? &*facts.program : nullptr;
  const std::string output = std::string(kFolder) + "/" + base_name(file);
  command out;
  out.like = like;
  if (!like) {
    out.add("onefile-pack");
    out.add("build");
  }
  bool run_mode = facts.run.has_value();
  std::u16string files = ascii16(kFiles);
  if (run_mode) {
    const run_settings_facts& run = *facts.run;
    for (const std::u16string& v : values(run, kRunKeyProgram)) out.add("--run", with_slashes(v));
    if (!like) out.add("--dir", files);
    for (const std::u16string& v : values(run, kRunKeyArg)) out.add("--arg", v);
    for (const std::u16string& v : values(run, kRunKeyEnv)) out.add("--env", v);
    // The unpack directory itself is stored as an empty folder and given as '.'.
    for (const std::u16string& v : values(run, kRunKeyPath)) out.add("--prepend-path", v.empty() ? u"." : with_slashes(v));
    for (const std::u16string& v : values(run, kRunKeyWorkdir)) {
      if (v != u"inherit") out.add("--workdir", v);
    }
    for (const auto& [k, v] : run.pairs) {
      bool known = false;
      for (const char* key : {kRunKeyProgram, kRunKeyArg, kRunKeyEnv, kRunKeyPath, kRunKeyWorkdir, kRunKeySubsystem}) {
        known = known || k == ascii16(key);
      }
      if (!known) out.notes.push_back("its run settings hold " + quoted(k) + ", which no option of build writes");
    }
  } else if (like) {
    if (!facts.entries.empty()) out.taken.main_entry = with_slashes(facts.entries[0].name);
  } else if (!facts.entries.empty()) {
    out.add("--main", files + u"/" + with_slashes(facts.entries[0].name));
    if (facts.entries.size() > 1) out.add("--dir", files);
  }
  if (!like) out.add("-o", output);
  if (!facts.frame_checksum) out.add("--no-checksum");
  // The cut into independent frames: the default's 32 MiB, another size, or one frame for
  // a stream that the default would have cut (its files alone are longer than a frame).
  uint64_t files_bytes = 0;
  for (const listed_entry& entry : facts.entries) files_bytes += entry.size;
  if (facts.frame_stream_bytes != 0 && facts.frame_stream_bytes != kDefaultFrameSize) {
    out.add("--frames", std::to_string(facts.frame_stream_bytes));
  } else if (facts.frame_stream_bytes == 0 && files_bytes > kDefaultFrameSize) {
    out.add("--frames", std::string("one"));
  }

  // A run-mode launcher is of its program's kind unless told; any other is a console one.
  std::vector<std::u16string> kind = run_mode ? values(*facts.run, kRunKeySubsystem) : std::vector<std::u16string>{};
  std::string expected = !kind.empty() && kind[0] == u"windows" ? "windowed" : "console";
  if (l.subsystem != expected) {
    if (l.subsystem == "windowed" || l.subsystem == "console") {
      out.add(l.subsystem == "windowed" ? "--windowed" : "--console");
    } else {
      out.notes.push_back("its launcher's " + l.subsystem + " is not one build writes");
    }
  }

  add_texts(out, l, program, output);
  add_versions(out, l, program);

  const std::optional<std::string>& level = l.resources.execution_level;
  std::string default_level = program && program->execution_level ? *program->execution_level : kDefaultLevel;
  // The built-in manifest is known by its bytes: one of the shipper's own may name a level too.
  bool builtin = false;
  if (level && l.resources.manifest) {
    bytes expected = builtin_manifest(*level);
    builtin = *l.resources.manifest == std::string(expected.begin(), expected.end());
  }
  if (!builtin && like) {
    out.taken.manifest = l.resources.manifest.value_or("");
  } else if (!builtin) {
    out.notes.push_back("its manifest is one of its own (build --manifest), which info does not write out");
  } else if (*level != default_level) {
    out.add("--execution-level", *level);
  }

  auto text = [&](build_text which) -> const std::u16string& { return l.texts[static_cast<size_t>(which)]; };
  if (!text(build_text::unpack_template).empty()) out.add("--unpack-template", text(build_text::unpack_template));
  if (!text(build_text::unpack_root_variable).empty()) {
    out.add("--unpack-root-env", text(build_text::unpack_root_variable));
  }
  if (!text(build_text::first_start_message).empty()) {
    out.add("--first-start-message", text(build_text::first_start_message));
  }
  if (text(build_text::progress_window) == u"off") out.add("--no-progress-window");
  if (!text(build_text::app_id).empty() && like) {
    out.add("--app-id", text(build_text::app_id));
  } else if (!text(build_text::app_id).empty()) {
    // The default id is a hash of what the command gives: it is given only when it differs.
    try {
      app_identity identity = resolve_identity(output, or_null(l.resources.company), or_null(l.resources.product),
                                               nullptr, nullptr);
      identity.unpack_template = utf16_to_utf8(text(build_text::unpack_template)).value_or("");
      if (launcher_texts(identity, output)[static_cast<size_t>(build_text::app_id)] != text(build_text::app_id)) {
        out.add("--app-id", text(build_text::app_id));
      }
    } catch (const error&) {
      out.add("--app-id", text(build_text::app_id));
    }
  }

  // The icon: a run-mode build takes its program's unless given; `--icon` of this very
  // executable takes its icon group and images back.
  if (l.resources.icon_file && !(program && program->icon_file == l.resources.icon_file)) {
    if (like) {
      out.taken.icon_file = l.resources.icon_file;
    } else {
      out.add("--icon", as_given(base_name(file)));
    }
  } else if (!l.resources.icon_file && program && program->icon_file) {
    out.notes.push_back("it shows no icon, but build gives it its program's");
  }
  if (like) {
    out.taken.internal_name = l.resources.internal_name.value_or("");
    out.taken.original_filename = l.resources.original_filename.value_or("");
  } else if (l.resources.original_filename &&
             (*l.resources.original_filename != base_name(file) ||
              l.resources.internal_name != std::optional<std::string>(stem(base_name(file))))) {
    // A build writes its output's name there: a file renamed, or built --like another.
    out.notes.push_back("its version texts name it " + quoted(as_given(*l.resources.original_filename)) +
                        ", which build --like carries and no other option gives");
  }
  return out;
}

std::vector<std::u16string> words_of(const command& c) {
  std::vector<std::u16string> words;
  for (const auto& [option, value] : c.options) {
    words.push_back(option);
    if (value) words.push_back(*value);
  }
  return words;
}

std::string joined(const std::vector<std::u16string>& words, bool& shown) {
  std::string line;
  shown = true;
  for (const std::u16string& word : words) {
    std::optional<std::string> quoted_word = shell_word(word);
    if (!quoted_word) shown = false;
    line += (line.empty() ? "" : " ") + quoted_word.value_or(printable(word));
  }
  return line;
}

}  // namespace

std::optional<std::string> shell_word(std::u16string_view text) {
  std::optional<std::string> utf8 = utf16_to_utf8(text);
  if (!utf8) return std::nullopt;
  bool plain = !utf8->empty(), shown = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    shown = shown && shows_itself(c);
    plain = plain && c < 0x80 &&
            ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::u16string_view(u"_@%+=:,./-").find(c) != std::u16string_view::npos);
  }
  if (plain) return utf8;
  std::string out;
  if (shown) {
    out = "'";
    for (char c : *utf8) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  out = "$'";
  for (size_t i = 0; i < text.size(); ++i) {
    std::u16string_view one = text.substr(i, text[i] >= 0xD800 && text[i] <= 0xDBFF ? 2 : 1);
    std::string bytes = *utf16_to_utf8(one);
    i += one.size() - 1;
    if (bytes == "'" || bytes == "\\") {
      out += "\\" + bytes;
    } else if (one.size() == 1 && !shows_itself(one[0])) {
      for (unsigned char b : bytes) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", b);
        out += octal;
      }
    } else {
      out += bytes;
    }
  }
  return out + "'";
}

std::string rebuild_section(const audit_facts& facts, const std::string& file) {
  if (!facts.launcher || (facts.run && facts.run->damaged)) return "";
  command build = build_command(facts, file, false);
  std::vector<std::u16string> extract = {u"onefile-pack", u"extract", as_given(base_name(file)), ascii16(kFiles)};
  bool extract_shown, build_shown;
  std::string out = "rebuild (in its folder, in a POSIX shell; the compression level is not recorded: 9 unless "
                    "--level is added):\n";
  out += "  " + joined(extract, extract_shown) + "\n";
  std::string line = joined(words_of(build), build_shown);
  if (!build_shown) build.notes.push_back("a text holds an unpaired surrogate, which no command line gives");
  if (build.notes.empty()) return out + "  " + line + "\n";
  for (const std::string& note : build.notes) out += "  (not the same executable: " + note + ")\n";
  return out;
}

like_settings settings_for_like(const audit_facts& facts, const std::string& file) {
  if (!facts.launcher) return {{}, {}, {}, {}, {}, {}, "it is a block alone, not an executable"};
  if (facts.run && facts.run->damaged) return {{}, {}, {}, {}, {}, {}, "its run settings are damaged"};
  command like = build_command(facts, file, true);
  like_settings out = std::move(like.taken);
  for (const auto& [option, value] : like.options) {
    std::optional<std::string> text = value ? utf16_to_utf8(*value) : std::optional<std::string>("");
    if (!text) {
      like.notes.push_back("its " + *utf16_to_utf8(option) + " holds an unpaired surrogate, which no command line gives");
    }
    out.options.push_back({*utf16_to_utf8(option), value ? text : std::nullopt});
  }
  if (!like.notes.empty()) out.problem = like.notes[0];
  return out;
}

}  // namespace onefile
