#include "builder/cli/pack_steps.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "builder/base/error.h"
#include "builder/base/utf.h"

namespace onefile::cli {
namespace {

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

// Packs into `sink`, showing progress; returns the block's length.
uint64_t pack(const std::vector<pack_input>& inputs, const pack_options& options, const byte_sink& sink,
              std::ostream& err, progress_delay progress_after) {
  progress_line progress(err, progress_after);
  pack_options with_progress = options;
  with_progress.progress = progress.callback();
  return pack_block(inputs, with_progress, sink);
}

}  // namespace

output_target checked_output(const std::string& output, const pack_request& request,
                             const std::optional<std::string>& block) {
  output_target target = check_output(output);
  if (request.main) check_not_input(target, *request.main, "--main");
  if (block) check_not_input(target, *block, "--block");
  if (request.dir) check_not_inside(target, *request.dir, "--dir");
  return target;
}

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

void print_notes(const std::vector<std::string>& notes, const pack_request& request, std::ostream& say) {
  for (const std::string& note : notes) say << "onefile-pack: " << note << "\n";
  for (const std::string& pattern : request.excludes.unused()) {
    say << "onefile-pack: warning: --exclude " << printable(pattern) << " matched nothing under --dir\n";
  }
}

uint64_t pack_to_file(const std::string& path, const std::vector<pack_input>& inputs, const pack_options& options,
                      std::ostream& err, progress_delay progress_after) {
  output_file file(path, false);
  auto sink = [&](const unsigned char* data, size_t size) { file.write(data, size); };
  uint64_t length = pack(inputs, options, sink, err, progress_after);
  file.commit();
  return length;
}

}  // namespace onefile::cli
