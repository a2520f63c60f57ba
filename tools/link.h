// Turning a payload block into an application's executable: one generated object that
// defines the block and the application's texts for the launcher, the resources, and the
// launcher library from the kit, linked by MinGW-w64.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tools/files.h"

namespace onefile {

// The texts an application carries, as given (UTF-8) or defaulted from the output name.
struct app_identity {
  std::string company;
  std::string product;
  std::string version;
  std::string description;
};

// Defaults: product = the output file's name less its extension, company = description
// = the product, version = 1.2.10.0. Empty optional values mean "not given".
inline constexpr char kDefaultVersion[] = "1.2.10.0";
app_identity resolve_identity(const std::string& output, const std::string* company,
                              const std::string* product, const std::string* version,
                              const std::string* description);

// The files a kit must hold.
inline constexpr const char* kKitFiles[] = {"libonefile_launcher.a", "libzstd_decompress.a", "app.manifest"};

// `--kit` when given, else $ONEFILE_KIT, else "kit" beside the folder this program is in.
std::string kit_folder(const std::string* option);
// Throws, naming the first missing file, unless `folder` holds every kit file.
void check_kit(const std::string& folder);

// GNU assembler source for the generated object: the block from `block_path`, its length
// and the texts as NUL-terminated UTF-16, all global and in read-only data.
std::string assembly_source(const std::string& block_path, uint64_t block_size, const app_identity& identity);

// Checks the identity's texts and the output's file name (valid UTF-8, a usable
// version), so that a build can fail before anything is packed.
void check_identity(const app_identity& identity, const std::string& output);

// Links the executable `output` from the block in `block_path` (block_size bytes long)
// with `kit`'s launcher, doing its work in `work`; the tools' warnings go to
// `diagnostics`. The tools are x86_64-w64-mingw32-as, -windres and -g++-posix unless
// $ONEFILE_AS, $ONEFILE_WINDRES or $ONEFILE_CXX name others.
void link_executable(const std::string& block_path, uint64_t block_size, const app_identity& identity,
                     const std::string& kit, const std::string& output, const temp_dir& work,
                     std::ostream& diagnostics);

}  // namespace onefile
