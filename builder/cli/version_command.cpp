// onefile-pack --version: the libzstd this program runs on, and the one in the stub it carries.
#include <zstd.h>
#if defined(__GLIBC__)
#include <dlfcn.h>
#endif

#include <string>

#include "builder/cli/commands.h"

// Set by the build for onefile-pack --version. ONEFILE_LIBZSTD_ORIGIN (cmake/zstd.cmake,
// for whatever links zstd_full): the Debian package and revision of the libzstd this
// program is built with. ONEFILE_STUB_LIBZSTD (cmake/builtin_stub.cmake): the Debian
// source revision of libzstd in the stub it carries, as recorded beside it; empty if not.
#ifndef ONEFILE_LIBZSTD_ORIGIN
#error "ONEFILE_LIBZSTD_ORIGIN names the libzstd this program is built with; link the zstd_full target"
#endif
#ifndef ONEFILE_STUB_LIBZSTD
#error "ONEFILE_STUB_LIBZSTD names the libzstd in the carried stub; see onefile_carry_stub()"
#endif

namespace onefile::cli {
namespace {

// The libzstd this program runs on: its version and, where it is a shared library, its file.
std::string running_libzstd() {
  std::string text = std::string("libzstd ") + ZSTD_versionString();
#if defined(__GLIBC__)
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ZSTD_versionString), &info) != 0 && info.dli_fname != nullptr &&
      std::string(info.dli_fname).find(".so") != std::string::npos) {
    text += std::string(" from ") + info.dli_fname;
  }
#endif
  return text;
}

}  // namespace

int command_version(arguments& args, std::ostream& out) {
  if (args.next()) args.unknown();
  const std::string stub_libzstd = ONEFILE_STUB_LIBZSTD;
  out << "onefile-pack\n"
      << "this program: " << running_libzstd() << ", built with " << ONEFILE_LIBZSTD_ORIGIN << "\n"
      << "the launcher stub it carries: "
      << (stub_libzstd.empty() ? "which libzstd its decoder is built from is not recorded"
                               : "libzstd's decoder built from Debian source package libzstd " + stub_libzstd)
      << "\n";
  return 0;
}

}  // namespace onefile::cli
