// Writing an application's executable from the launcher stub: the stub's image, a
// resource section and the payload section, laid out as payload/embedded.h describes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "payload/embedded.h"
#include "builder/executable/resource_section.h"
#include "builder/base/files.h"

namespace onefile {

// Which program the launcher is to Windows: a console one (the system gives it a console
// when started without one) or a windowed one (never a console; its messages go to files
// and pipes or to a message box). The same launcher code either way: only the header's
// Subsystem field differs.
enum class launcher_subsystem { console, windowed };

struct application_image {
  const unsigned char* block = nullptr;  // the payload block, written exactly as it is
  uint64_t block_size = 0;
  std::array<std::u16string, static_cast<size_t>(build_text::count)> texts;  // build_text order
  std::vector<pe::resource> resources;
  launcher_subsystem subsystem = launcher_subsystem::console;
};

// A stub the writer can use: a stripped, unsigned x86-64 PE32+ program without resources,
// with one descriptor in its read-only data, no data after its last section, and room in
// its headers for two more section headers. Throws a usage error naming `shown` otherwise.
void check_stub(const unsigned char* stub, size_t size, const std::string& shown);

// Writes the executable (the checked stub plus `app`) to `out`. Reproducible: the same
// stub and application give the same bytes. Throws when the payload does not fit in an
// image (its addresses are 32-bit).
void write_executable(const unsigned char* stub, size_t stub_size, const application_image& app,
                      output_file& out);

}  // namespace onefile
