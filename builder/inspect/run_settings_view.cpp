/*
 * Reads the run settings out of a payload block without decoding all of it. settings_reader takes
 * read_stream's entry callbacks, checks that the first two entries carry the run module's and the
 * settings' names, copies the second entry's bytes and throws its own `done` to cut the decoding
 * short, which read_settings swallows. read_run_settings splits the copied bytes into
 * NUL-terminated UTF-16 strings and pairs them, and describe_run_settings turns the pairs into
 * labelled lines.
 */
#include "builder/inspect/run_settings_view.h"

#include <vector>

#include "runner/run_settings.h"
#include "builder/base/files.h"
#include "builder/base/utf.h"
#include "builder/pe/pe_format.h"

namespace onefile {
namespace {

// Keeps the first two entries' names and the second one's data, and stops the decoding
// there: the settings are all `list` needs.
class settings_reader : public stream_visitor {
 public:
  // Thrown only to stop read_stream early, not to report a fault.
  struct done {};
  void begin_entry(size_t index, const std::u16string& name, uint64_t size) override {
    index_ = index;
    if (index == 0) is_run_mode_ = name == ascii16(kRunModuleName);
    // A settings entry larger than kRunSettingsLimit makes the block count as not run mode, so an
    // oversized entry is never copied.
    if (index == 1) is_run_mode_ = is_run_mode_ && name == ascii16(kRunSettingsName) && size <= kRunSettingsLimit;
    // Stops at the second entry's start when the block is not run mode; a block with a single
    // entry lets read_stream run to its end.
    if (index >= 1 && !is_run_mode_) throw done{};
  }
  void entry_data(const unsigned char* data, size_t size) override {
    if (index_ == 1) data_.insert(data_.end(), data, data + size);
  }
  void end_entry() override {
    // Ending right after entry 1 leaves the rest of the block undecoded, so later damage in it
    // does not show here.
    if (index_ == 1) throw done{};
  }
  bool is_run_mode() const { return is_run_mode_; }
  const bytes& data() const { return data_; }

 private:
  size_t index_ = 0;
  bool is_run_mode_ = false;
  bytes data_;
};

// Decodes the block up to the end of its second entry.
settings_reader read_settings(block_span block) {
  settings_reader reader;
  try {
    read_stream(block, reader);
  } catch (const settings_reader::done&) {
  }
  return reader;
}

}  // namespace

bool is_run_mode_block(block_span block) { return read_settings(block).is_run_mode(); }

std::optional<run_settings_facts> read_run_settings(block_span block) {
  settings_reader reader = read_settings(block);
  if (!reader.is_run_mode()) return std::nullopt;
  const bytes& data = reader.data();
  std::vector<std::u16string> strings;
  std::u16string current;
  // An odd last byte is skipped by this loop and caught below by the size check.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(pe::get16(data.data() + i));
    if (c == 0) {
      strings.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  run_settings_facts facts;
  // The count must be even: with 4 strings, the loop below makes (1,2) the one pair and leaves
  // string 3 out. Text after the last NUL also marks the settings as damaged.
  if (strings.empty() || strings[0] != ascii16(kRunSettingsMagic) || strings.size() % 2 != 0 || !current.empty() ||
      data.size() % 2 != 0) {
    facts.damaged = true;
    return facts;
  }
  for (size_t i = 1; i + 1 < strings.size(); i += 2) facts.pairs.emplace_back(strings[i], strings[i + 1]);
  return facts;
}

std::string describe_run_settings(block_span block) {
  std::optional<run_settings_facts> facts = read_run_settings(block);
  if (!facts) return "";
  if (facts->damaged) return "run settings: damaged, not what this onefile-pack writes\n";
  std::string out = "run mode:\n";
  for (const auto& [key, value] : facts->pairs) {
    if (key == ascii16(kRunKeyProgram)) {
      out += "  program    " + quoted(value) + "\n";
    } else if (key == ascii16(kRunKeyArg)) {
      out += "  argument   " + quoted(value) + "\n";
    } else if (key == ascii16(kRunKeyEnv)) {
      out += "  variable   " + quoted(value) + "\n";
    } else if (key == ascii16(kRunKeyPath)) {
      out += "  PATH adds  " + quoted(value) + "\n";
    } else if (key == ascii16(kRunKeyWorkdir)) {
      out += "  workdir    " + printable(value) + "\n";
    } else if (key == ascii16(kRunKeySubsystem)) {
      out += "  subsystem  " + printable(value) + "\n";
    } else {
      // Keys this code does not know are still shown, key and value both quoted, instead of being
      // dropped.
      out += "  unknown    " + quoted(key) + " " + quoted(value) + "\n";
    }
  }
  return out;
}

}  // namespace onefile
