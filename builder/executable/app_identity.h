// The texts an application's executable carries: in its version resource and, the same
// values, for the launcher's path templates.
#pragma once

#include <array>
#include <string>

#include "payload/embedded.h"
#include "builder/base/files.h"

namespace onefile {

// As given (UTF-8) or defaulted from the output name.
struct app_identity {
  std::string company;
  std::string product;
  std::string version;  // --version: the file and the product version alike, unless given apart
  std::string description;
  std::string unpack_template;  // empty: the launcher's default
  std::string app_id;           // a cache's application id; empty: the default (see default_app_id)
  std::string unpack_root_variable = {};  // empty: none
  std::string file_version = {};          // empty: `version`
  std::string product_version = {};       // empty: `version`
  std::string copyright = {};             // LegalCopyright; empty: none
  std::string execution_level = {};       // the built-in manifest's requestedExecutionLevel; empty: asInvoker
  std::string manifest = {};              // --manifest's contents, replacing the built-in one; empty: not given
  std::string first_start_message = {};   // the console's line for a slow first start; empty: none
  // The version texts' InternalName and OriginalFilename; empty: the output's name (less
  // its extension, and as it is). Only `build --like` sets them, from the old executable.
  std::string internal_name = {};
  std::string original_filename = {};
};

// Defaults: product = the output file's name less its extension, company = description
// = the product, version = 1.2.10.0. Null values mean "not given".
inline constexpr char kDefaultVersion[] = "1.2.10.0";
// The launcher writes the line from a buffer of its own, with room for this and "\n".
inline constexpr size_t kMaxFirstStartMessageUnits = 200;
app_identity resolve_identity(const std::string& output, const std::string* company,
                              const std::string* product, const std::string* version,
                              const std::string* description);

// Checks the identity's texts and the output's file name (valid UTF-8, a usable
// version), so that a build can fail before anything is packed. Throws a usage error.
// An app id needs a template that makes a cache, and must pass app_id_problem. A first
// start's message is one line of at most kMaxFirstStartMessageUnits UTF-16 units.
void check_identity(const app_identity& identity, const std::string& output);

// The file and the product version texts of a checked identity.
std::string file_version_of(const app_identity& identity);
std::string product_version_of(const app_identity& identity);

// The texts for the launcher's descriptor, in build_text order (of a checked identity):
// company and product in their path-safe forms (path_safe_text), which is all the launcher
// uses them for, and the product as given for a windowed launcher's message box title when
// that differs; {VERSION} is the product version;
// for a cache, the application's id (given or default); the cache identity, which depends
// on the block, is left empty.
std::array<std::u16string, static_cast<size_t>(build_text::count)> launcher_texts(const app_identity& identity,
                                                                                 const std::string& output);

// The VERSIONINFO resource's data for a checked identity and output name.
bytes version_resource(const app_identity& identity, const std::string& output);

// The RT_MANIFEST resource's data for a checked identity: --manifest's contents, or the
// built-in manifest with its execution level.
bytes manifest_resource(const app_identity& identity);

}  // namespace onefile
