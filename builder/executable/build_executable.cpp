/*
 * Assembles the final executable from a launcher stub, a packed block and the application's
 * identity. launcher_stub is either a file checked on load or the stub built into onefile-pack.
 * application_resources gathers the version, manifest and optional icon resources.
 * build_executable completes the descriptor texts by filling the two that depend on the block and
 * stub, then writes everything to the output file.
 */
#include "builder/executable/build_executable.h"

#include "builder/base/builtin_stub.h"
#include "builder/executable/executable_writer.h"
#include "builder/executable/icon_file.h"
#include "builder/executable/icon_source.h"
#include "builder/pack/unpack_template.h"
#include "builder/base/utf.h"

namespace onefile {

// A given path is read into file_ and checked under its printable name; otherwise the built-in
// array is checked. data() and size() then serve whichever one was chosen.
launcher_stub::launcher_stub(const std::string* path) {
  if (path != nullptr) {
    file_.emplace(*path);
    check_stub(data(), size(), printable(*path));
  } else {
    check_stub(data(), size(), "built into onefile-pack");
  }
}

const unsigned char* launcher_stub::data() const { return file_ ? file_->data() : onefile_builtin_stub; }
size_t launcher_stub::size() const {
  return file_ ? file_->size() : static_cast<size_t>(onefile_builtin_stub_size);
}

// The version and manifest resources both take id 1, and icons follow only when a path is given.
// icon_shown is the name used in messages, and defaults to the printable path.
std::vector<pe::resource> application_resources(const app_identity& identity, const std::string& output,
                                                const std::string* icon_path, const std::string* icon_shown) {
  std::vector<pe::resource> resources;
  resources.push_back({pe::kResourceVersion, 1, version_resource(identity, output)});
  resources.push_back({pe::kResourceManifest, 1, manifest_resource(identity)});
  if (icon_path != nullptr) {
    std::string shown = icon_shown != nullptr ? *icon_shown : printable(*icon_path);
    bytes ico = pe::icon_file_from(*icon_path, read_file(*icon_path), shown);
    for (pe::resource& icon : pe::icon_resources(ico, shown)) {
      resources.push_back(std::move(icon));
    }
  }
  return resources;
}

void build_executable(const launcher_stub& stub, const unsigned char* block, uint64_t block_size,
                      const app_identity& identity, std::vector<pe::resource> resources,
                      const std::string& output, launcher_subsystem subsystem) {
  application_image app;
  app.subsystem = subsystem;
  app.block = block;
  app.block_size = block_size;
  app.texts = launcher_texts(identity, output);
  const std::u16string& app_id = app.texts[static_cast<size_t>(build_text::app_id)];
  // An empty app id means the template makes no cache, so the cache identity stays empty as well.
  if (!app_id.empty()) {
    app.texts[static_cast<size_t>(build_text::cache_identity)] =
        cache_identity(std::string_view(reinterpret_cast<const char*>(block), block_size), app_id);
  }
  // Over every text but itself, the cache identity included.
  constexpr size_t kIdentity = static_cast<size_t>(build_text::build_identity);
  // build_identity must be the last text, because it is computed from texts[0..kIdentity). The
  // cache identity must therefore already be set.
  static_assert(kIdentity + 1 == static_cast<size_t>(build_text::count));
  app.texts[kIdentity] = build_identity(
      std::string_view(reinterpret_cast<const char*>(stub.data()), stub.size()),
      std::string_view(reinterpret_cast<const char*>(block), block_size), app.texts.data(), kIdentity);
  app.resources = std::move(resources);
  output_file out(output, true);
  write_executable(stub.data(), stub.size(), app, out);
  // commit is reached only if write_executable returned without throwing.
  out.commit();
}

}  // namespace onefile
