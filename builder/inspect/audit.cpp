/*
 * Gathers everything the `info` command reports about a packed executable or a bare block, and
 * formats it as aligned text lines or as JSON. `read_audit` fills an `audit_facts`. It takes the
 * launcher's subsystem, descriptor texts and resources when embedded texts are found; then the
 * entries, the run-mode settings, and run mode's program, decoded from the block just far enough
 * to read its headers; and finally the zstd frame's checksum flag and its frame sizes.
 * `format_audit` and `format_audit_json` only read those facts. The text form hides cache facts
 * for per-run launchers, while the JSON form always writes every key, with null for an empty or
 * absent text.
 */
#include "builder/inspect/audit.h"

#include <cstdio>
#include <utility>

#include "payload/embedded.h"
#include "runner/run_settings.h"
#include "builder/base/error.h"
#include "builder/base/utf.h"
#include "builder/pack/unpack_template.h"
#include "builder/inspect/block.h"
#include "builder/pe/pe_image.h"
#include "builder/pe/program_kind.h"
#include "builder/inspect/rebuild.h"

namespace onefile {
namespace {

constexpr uint16_t kSubsystemWindowsGui = 2;
constexpr uint16_t kSubsystemWindowsCui = 3;

// `texts` is indexed by the enum's numeric value, so it holds one text per `build_text`, in that
// order.
const std::u16string& text_of(const launcher_facts& launcher, build_text which) {
  return launcher.texts[static_cast<size_t>(which)];
}

// The template each run expands: the build's, or the default when it names none.
std::u16string effective_template(const launcher_facts& launcher) {
  const std::u16string& chosen = text_of(launcher, build_text::unpack_template);
  // An empty text is how a build records that it named no template.
  return chosen.empty() ? std::u16string(kDefaultUnpackTemplate) : chosen;
}

// Whether a slow first start shows the progress window: a windowed launcher's, unless
// built with --no-progress-window (which the launcher reads as the text "off").
bool progress_window_shown(const launcher_facts& launcher) {
  // A console launcher never shows the window, whatever the text says.
  return launcher.subsystem == "windowed" && text_of(launcher, build_text::progress_window) != u"off";
}

// An empty descriptor text reads as absent: it prints "(none)", not "".
std::string optional_quoted(const std::u16string& text) { return text.empty() ? "(none)" : quoted(text); }

std::string optional_quoted(const std::optional<std::string>& text) {
  if (!text) return "(none)";
  // A resource text that is not valid UTF-8 is shown as "" rather than throwing.
  return quoted(utf8_to_utf16(*text).value_or(u""));
}

// In JSON, empty and absent both become null.
std::string json_value(const std::u16string& text) { return text.empty() ? "null" : json_string(text); }

std::string json_value(const std::optional<std::string>& text) {
  if (!text) return "null";
  return json_string(utf8_to_utf16(*text).value_or(u""));
}

// Run mode's values under one key, in order.
std::vector<std::u16string> values(const run_settings_facts& run, const char* key) {
  std::vector<std::u16string> found;
  for (const auto& [k, v] : run.pairs) {
    if (k == ascii16(key)) found.push_back(v);
  }
  return found;
}

// A text as Windows shows it: the version resource's. The descriptor keeps company and
// product in the form templates use (made valid as folder names), which is shown only
// where the resource has none.
std::string shown(const launcher_facts& l, const std::optional<std::string>& resource, build_text which, bool json) {
  // A resource text that is present wins even when it is empty. The descriptor's text is used only
  // when the resource lacks that field.
  if (resource) return json ? json_value(resource) : optional_quoted(resource);
  return json ? json_value(text_of(l, which)) : optional_quoted(text_of(l, which));
}

std::string json_array(const std::vector<std::u16string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) out += (i == 0 ? "" : ", ") + json_string(texts[i]);
  return out + "]";
}

// Only the first value under the key is written; any later ones are ignored.
std::string json_first(const run_settings_facts& run, const char* key) {
  std::vector<std::u16string> found = values(run, key);
  return found.empty() ? "null" : json_string(found[0]);
}

// Keeps the data of the entry named `name` and stops the decoding after it.
class entry_reader : public stream_visitor {
 public:
  // Thrown to end `read_stream` early once the wanted entry is done or refused.
  // `program_architecture` catches it as a normal end.
  struct done {};
  explicit entry_reader(std::u16string name) : name_(std::move(name)) {}
  void begin_entry(size_t, const std::u16string& name, uint64_t size) override {
    // This is set again for every entry, so data is kept only while the matching entry is being
    // decoded. With duplicate names, the first match stops the decoding.
    found_ = name == name_;
    // The size is checked before any data is buffered, so a program over 1 GiB is refused without
    // being read.
    if (found_ && size > kLargestProgramRead) {
      too_large_ = true;
      throw done{};
    }
  }
  void entry_data(const unsigned char* data, size_t size) override {
    if (found_) data_.insert(data_.end(), data, data + size);
  }
  void end_entry() override {
    // Stops right after the matching entry's last byte, so the entries after it are never decoded.
    if (found_) throw done{};
  }
  // The headers `info` reads may lie anywhere in the program; one past this size is not read.
  static constexpr uint64_t kLargestProgramRead = uint64_t{1} << 30;
  // The fields are public so that `program_architecture` can read the outcome after catching
  // `done`.
  bool found_ = false;
  bool too_large_ = false;
  bytes data_;

 private:
  std::u16string name_;
};

// What run mode's program is, read from its headers in the block; `resources` gets its
// icon and texts when it could be read.
std::string program_architecture(block_span block, const run_settings_facts& run,
                                 std::optional<program_resources>& resources) {
  // Only the first program value is looked up.
  std::vector<std::u16string> program = values(run, kRunKeyProgram);
  if (program.empty()) return "unknown (the settings name no program)";
  entry_reader reader(program[0]);
  // Only `done` is caught here; any error `read_stream` throws passes out of this function.
  try {
    read_stream(block, reader);
  } catch (const entry_reader::done&) {
  }
  // This is checked before `found_` because a refused program also has `found_` set.
  if (reader.too_large_) return "not read (the program is larger than 1 GiB)";
  if (!reader.found_) return "unknown (the program is not among the entries)";
  try {
    // Building `pe::image` checks the headers. Any `error` from it, from the resource reader or
    // from the kind reader becomes the "unknown (…)" text with its message. `resources` is
    // assigned before the kind is told, so it may be set even when that fails.
    pe::image exe(reader.data_.data(), reader.data_.size());
    resources = read_program_resources(reader.data_.data(), reader.data_.size());
    return pe::describe(pe::read_program_kind(exe));
  } catch (const error& e) {
    return std::string("unknown (the program is ") + e.what() + ")";
  }
}

}  // namespace

void read_audit(const unsigned char* file, size_t size, audit_facts& facts) {
  // The block is located before anything else; the later readers all work on this span.
  block_span block = locate_block(file, size);
  // Launcher facts are filled only when the file carries the launcher's embedded texts; for a
  // block alone, `facts.launcher` stays nullopt.
  if (std::optional<std::vector<std::u16string>> texts = pe::embedded_texts(file, size)) {
    pe::image exe(file, size);
    launcher_facts launcher;
    uint16_t subsystem = exe.subsystem();
    // Windows subsystem 3 reads as "console" and 2 as "windowed"; any other value is shown by its
    // number.
    launcher.subsystem = subsystem == kSubsystemWindowsCui   ? "console"
                         : subsystem == kSubsystemWindowsGui ? "windowed"
                                                             : "subsystem " + std::to_string(subsystem);
    launcher.texts = std::move(*texts);
    launcher.resources = read_program_resources(file, size);
    facts.launcher = std::move(launcher);
  }
  // The entries first: a damaged block gets the listing's error, with what came before.
  list_block(block, facts.entries);
  facts.run = read_run_settings(block);
  // Damaged settings give no program to look up, so `program_architecture` stays nullopt.
  if (facts.run && !facts.run->damaged) {
    facts.program_architecture = program_architecture(block, *facts.run, facts.program);
  }
  // "QZY", then the frame: its magic number (4 bytes) and the frame header descriptor,
  // whose bit 2 is the content checksum flag (RFC 8878, 3.1.1.1.1).
  constexpr size_t kDescriptorAt = 3 + 4;
  // The size check makes sure the descriptor byte exists before it is read. A block too short to
  // hold it leaves the default `true`.
  if (block.size > kDescriptorAt) facts.frame_checksum = (block.data[kDescriptorAt] & 0x04) != 0;
  facts.frame_stream_bytes = check_block_framing(block).first_frame_stream_bytes;
}

std::string format_audit(const audit_facts& facts, const std::string& file) {
  std::string out;
  if (facts.launcher) {
    const launcher_facts& l = *facts.launcher;
    std::u16string path_template = effective_template(l);
    // Whether the template unpacks into a cache decides which facts apply: cache identity and app
    // id are shown only for a cached template.
    bool cache = unpack_template_is_cached(path_template);
    out += "launcher:\n";
    out += "  subsystem        " + l.subsystem + "\n";
    out += std::string("  unpacks          ") + (cache ? "into a cache, kept from run to run" : "per run, deleted at its end") + "\n";
    // The template is always shown, with the default filled in, and is marked when the build named
    // none.
    out += "  unpack template  " + quoted(path_template) +
           (text_of(l, build_text::unpack_template).empty() ? " (the default)" : "") + "\n";
    if (cache) {
      out += "  cache identity   " + printable(text_of(l, build_text::cache_identity)) + "\n";
      out += "  app id           " + optional_quoted(text_of(l, build_text::app_id)) + "\n";
    }
    const std::u16string& build = text_of(l, build_text::build_identity);
    // The build identity is printed with `printable` rather than quoted, as the cache identity is.
    out += "  build identity   " + (build.empty() ? std::string("(none)") : printable(build)) + "\n";
    out += "  root variable    " + optional_quoted(text_of(l, build_text::unpack_root_variable)) + "\n";
    out += "  first start line " + optional_quoted(text_of(l, build_text::first_start_message)) + "\n";
    // There are three outcomes: shown on a slow first start, turned off for a windowed launcher,
    // or absent for a console one.
    out += "  progress window  " + std::string(progress_window_shown(l) ? "on a slow first start"
                                               : l.subsystem == "windowed" ? "off (--no-progress-window)"
                                                                            : "none (a console launcher)") + "\n";
    out += "  company          " + shown(l, l.resources.company, build_text::company, false) + "\n";
    out += "  product          " + shown(l, l.resources.product, build_text::product, false) + "\n";
    out += "  version          " + optional_quoted(text_of(l, build_text::version)) + "\n";
    out += "  file version     " + optional_quoted(text_of(l, build_text::file_version)) + "\n";
    out += "  product version  " + optional_quoted(text_of(l, build_text::product_version)) + "\n";
    out += "  description      " + optional_quoted(l.resources.description) + "\n";
    out += "  copyright        " + optional_quoted(l.resources.copyright) + "\n";
    out += "  execution level  " + optional_quoted(l.resources.execution_level) + "\n";
  }
  if (facts.run) {
    if (facts.run->damaged) {
      // Damaged settings print this single line and no values, since none of them can be relied
      // on.
      out += "run settings: damaged, not what this onefile-pack writes\n";
    } else {
      const run_settings_facts& r = *facts.run;
      out += "run mode:\n";
      // Repeated keys print one line per value, in the order stored.
      for (const std::u16string& v : values(r, kRunKeyProgram)) out += "  program          " + quoted(v) + "\n";
      for (const std::u16string& v : values(r, kRunKeyArg)) out += "  argument         " + quoted(v) + "\n";
      for (const std::u16string& v : values(r, kRunKeyEnv)) out += "  variable         " + quoted(v) + "\n";
      for (const std::u16string& v : values(r, kRunKeyPath)) out += "  PATH adds        " + quoted(v) + "\n";
      for (const std::u16string& v : values(r, kRunKeyWorkdir)) out += "  workdir          " + printable(v) + "\n";
      for (const std::u16string& v : values(r, kRunKeySubsystem)) out += "  subsystem        " + printable(v) + "\n";
      if (facts.program_architecture) out += "  architecture     " + *facts.program_architecture + "\n";
      // Any key outside the six known ones is still printed with its value, so no stored setting
      // goes unlisted.
      for (const auto& [k, v] : r.pairs) {
        bool known = false;
        for (const char* key : {kRunKeyProgram, kRunKeyArg, kRunKeyEnv, kRunKeyPath, kRunKeyWorkdir, kRunKeySubsystem}) {
          known = known || k == ascii16(key);
        }
        if (!known) out += "  unknown          " + quoted(k) + " " + quoted(v) + "\n";
      }
    }
  }
  // The rebuild commands come before the listing, which stays last so the tail of `info` matches
  // `list`.
  out += rebuild_section(facts, file);
  out += "entries:\n";
  return out + format_listing(facts.entries);
}

std::string format_audit_json(const audit_facts& facts) {
  // The "format" key names this output's schema; the keys are written in a fixed order.
  std::string out = "{\n  \"format\": \"onefile-info-1\",\n";
  if (facts.launcher) {
    const launcher_facts& l = *facts.launcher;
    std::u16string path_template = effective_template(l);
    bool cache = unpack_template_is_cached(path_template);
    out += "  \"launcher\": {\n";
    out += "    \"subsystem\": " + json_string(ascii16(l.subsystem)) + ",\n";
    out += std::string("    \"unpacks\": ") + (cache ? "\"cache\"" : "\"per-run\"") + ",\n";
    out += "    \"unpack_template\": " + json_string(path_template) + ",\n";
    out += std::string("    \"unpack_template_is_default\": ") +
           (text_of(l, build_text::unpack_template).empty() ? "true" : "false") + ",\n";
    // Unlike the text form, cache identity and app id are written for every launcher, as null when
    // empty.
    out += "    \"cache_identity\": " + json_value(text_of(l, build_text::cache_identity)) + ",\n";
    out += "    \"app_id\": " + json_value(text_of(l, build_text::app_id)) + ",\n";
    out += "    \"build_identity\": " + json_value(text_of(l, build_text::build_identity)) + ",\n";
    out += "    \"unpack_root_variable\": " + json_value(text_of(l, build_text::unpack_root_variable)) + ",\n";
    out += "    \"first_start_message\": " + json_value(text_of(l, build_text::first_start_message)) + ",\n";
    out += std::string("    \"progress_window\": ") + (progress_window_shown(l) ? "true" : "false") + ",\n";
    out += "    \"company\": " + shown(l, l.resources.company, build_text::company, true) + ",\n";
    out += "    \"product\": " + shown(l, l.resources.product, build_text::product, true) + ",\n";
    out += "    \"version\": " + json_value(text_of(l, build_text::version)) + ",\n";
    out += "    \"file_version\": " + json_value(text_of(l, build_text::file_version)) + ",\n";
    out += "    \"product_version\": " + json_value(text_of(l, build_text::product_version)) + ",\n";
    out += "    \"description\": " + json_value(l.resources.description) + ",\n";
    out += "    \"copyright\": " + json_value(l.resources.copyright) + ",\n";
    // The last key carries no trailing comma; each object is closed by hand.
    out += "    \"execution_level\": " + json_value(l.resources.execution_level) + "\n";
    out += "  },\n";
  } else {
    out += "  \"launcher\": null,\n";
  }
  if (!facts.run) {
    out += "  \"run\": null,\n";
  } else if (facts.run->damaged) {
    // Damaged settings give an object holding only the flag, with no other keys.
    out += "  \"run\": {\"damaged\": true},\n";
  } else {
    const run_settings_facts& r = *facts.run;
    out += "  \"run\": {\n";
    out += "    \"damaged\": false,\n";
    out += "    \"program\": " + json_first(r, kRunKeyProgram) + ",\n";
    out += "    \"arguments\": " + json_array(values(r, kRunKeyArg)) + ",\n";
    out += "    \"environment\": " + json_array(values(r, kRunKeyEnv)) + ",\n";
    out += "    \"prepend_path\": " + json_array(values(r, kRunKeyPath)) + ",\n";
    out += "    \"workdir\": " + json_first(r, kRunKeyWorkdir) + ",\n";
    out += "    \"program_subsystem\": " + json_first(r, kRunKeySubsystem) + ",\n";
    // `facts.program_architecture` is nullopt only when no run settings were read, so in this
    // branch it normally holds text.
    out += "    \"program_architecture\": " + json_value(facts.program_architecture) + "\n";
    out += "  },\n";
  }
  out += "  \"entries\": [";
  for (size_t i = 0; i < facts.entries.size(); ++i) {
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\"name\": " + json_string(facts.entries[i].name) +
           ", \"size\": " + std::to_string(facts.entries[i].size) + "}";
  }
  // An empty list is written as "[]"; otherwise the closing bracket goes on its own line.
  out += facts.entries.empty() ? "]\n" : "\n  ]\n";
  return out + "}\n";
}

std::string json_string(std::u16string_view text) {
  std::string out = "\"";
  for (char16_t c : text) {
    // A quote or backslash gets a backslash in front; every other printable ASCII character goes
    // through as it is.
    if (c == u'"' || c == u'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      out += escaped;
    }
  }
  return out + "\"";
}

}  // namespace onefile
