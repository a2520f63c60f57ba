// What `onefile-pack build` puts together: the stub, the resources and the block, written
// as one executable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "builder/executable/app_identity.h"
#include "builder/executable/executable_writer.h"
#include "builder/executable/resource_section.h"
#include "builder/base/files.h"

namespace onefile {

// The stub a build starts from: the file `--stub` names, or the one this program carries.
// Checked when made (a usage error names the file and the reason).
class launcher_stub {
 public:
  explicit launcher_stub(const std::string* path);
  const unsigned char* data() const;
  size_t size() const;

 private:
  std::optional<mapped_file> file_;
};

// The version resource, the manifest and, when `icon_path` is given, the icon group and
// its icons. Throws when the icon file is not one, naming it as `icon_shown` says (when
// given: an icon the builder wrote itself) or by its path.
std::vector<pe::resource> application_resources(const app_identity& identity, const std::string& output,
                                                const std::string* icon_path,
                                                const std::string* icon_shown = nullptr);

// Writes `output` (replacing it only when complete): the stub, `resources`, the texts of
// `identity` and the block of `block_size` bytes at `block`, as a console or a windowed
// program.
void build_executable(const launcher_stub& stub, const unsigned char* block, uint64_t block_size,
                      const app_identity& identity, std::vector<pe::resource> resources,
                      const std::string& output, launcher_subsystem subsystem = launcher_subsystem::console);

}  // namespace onefile
