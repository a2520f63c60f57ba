// What `info` shows: everything an executable will do when it runs, read before any of
// it runs: the launcher's settings from its descriptor and headers, its version texts and
// manifest from its resources, run mode's settings, and the entries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "builder/executable/program_resources.h"
#include "builder/inspect/block.h"
#include "builder/inspect/inspect.h"
#include "builder/inspect/run_settings_view.h"

namespace onefile {

struct launcher_facts {
  // "console", "windowed", or "subsystem N" for a header no builder writes.
  std::string subsystem;
  std::vector<std::u16string> texts;  // by build_text, "" when absent
  program_resources resources;
};

struct audit_facts {
  std::optional<launcher_facts> launcher;  // nullopt for a block alone
  std::optional<run_settings_facts> run;   // nullopt when not made in run mode
  // Run mode's program as its headers say: "x86-64", "x86", ".NET any CPU"... (pe::describe),
  // or why that could not be told; nullopt when not made in run mode.
  std::optional<std::string> program_architecture;
  // Run mode's program's own icon and texts, which a build takes where no option gives
  // them; nullopt when not made in run mode or the program could not be read.
  std::optional<program_resources> program;
  // Whether the block's zstd frame carries a content checksum (--checksum, the default).
  bool frame_checksum = true;
  // The stream bytes of each independent frame but the last (the first frame's, as the
  // frame table records it); 0 for a block of one frame.
  uint64_t frame_stream_bytes = 0;
  std::vector<listed_entry> entries;
};

// Reads all of it from `file` (a block, or an executable), through the readers `list`
// and `verify` use; throws their errors for a damaged file (`facts.entries` then holds
// the entries read before the damage).
void read_audit(const unsigned char* file, size_t size, audit_facts& facts);

// The settings, one per line, the commands that make the executable again (rebuild.h),
// then the listing as `list` shows it. `file` is the path `info` was given.
std::string format_audit(const audit_facts& facts, const std::string& file);

// The same facts as one JSON object (the schema is in the README), ending in a newline.
std::string format_audit_json(const audit_facts& facts);

// `text` as a JSON string: printable ASCII as it is (less '"' and '\'), every other UTF-16
// unit as \uXXXX, so any name (control, bidirectional or unpaired surrogate) comes back
// from a JSON parser unchanged, and the output is ASCII.
std::string json_string(std::u16string_view text);

}  // namespace onefile
