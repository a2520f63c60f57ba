// Where a built executable keeps its payload block and its build-time texts, and how the
// launcher finds them without ever opening its own file.
//
// The launcher is linked once, as a stub executable. Its read-only data holds one
// `embedded_descriptor`, recognised by its 16-byte tag; in the stub every other field is
// zero. `onefile-pack build` writes each application's executable from the stub:
//
//   headers   the stub's, with two more section headers, and NumberOfSections,
//             SizeOfImage, SizeOfInitializedData, the resource directory entry and the
//             CheckSum (the standard PE checksum) set to match; TimeDateStamp 0
//   sections  the stub's sections, byte for byte, except the descriptor's fields
//   .rsrc     the resources: VERSIONINFO 1, RT_MANIFEST 1, and an icon group 1 with its
//             icons 1..n when one is given, all in language 0x0409
//   .payload  read-only initialised data: the payload block, exactly as packed, at the
//             section's start; then, each at an 8-aligned offset, the texts as
//             NUL-terminated UTF-16LE in the order of `build_text`
//
// Each section starts at the next multiple of the stub's FileAlignment in the file and of
// its SectionAlignment in memory (both 0x1000, so the loader can map the file's pages).
// Nothing follows the last section; a signature, when someone adds one, is appended
// after it. The descriptor holds relative virtual addresses (offsets from the image's
// base), so it needs no base relocation and is exact wherever the loader puts the image.
// A field that is 0 means "not there": an empty block, an empty text.
#pragma once

#include <cstddef>
#include <cstdint>

// The texts the path templates use ({COMPANY}, {PRODUCT}, {VERSION}, {FILE_VERSION},
// {PRODUCT_VERSION}), which the builder writes into the version resource as well; the
// build's unpack template (absent: the default, a fresh directory per run); and, for a
// template that makes a cache, the build's identity, which names its folder there, and
// the application's id, which the cache's record and a first start's marker carry so that
// a start removes only what its own application left.
enum class build_text : uint32_t {
  company,
  product,
  version,
  file_version,
  product_version,
  unpack_template,
  cache_identity,
  app_id,
  // The name of an environment variable whose value, when set at run time, replaces the
  // folder the unpack template begins with (administrators who may not let programs run
  // from the temporary or application data folders).
  unpack_root_variable,
  // The product name as given, for a windowed launcher's message box title, where it
  // differs from `product`, which holds its path-safe form for the templates (a product
  // with a '?' or ':', say); empty: `product` is the name as given.
  product_title,
  // One line a console launcher writes to standard error when a first start (a per-run
  // unpack, a cache's fill or repair) is still going after half a second; empty: none.
  first_start_message,
  // "off": a windowed launcher shows no progress window on a slow first start (build
  // --no-progress-window); empty: it does. A console launcher never shows one.
  progress_window,
  // Every build: what makes this executable the same build as another (the stub, the block
  // and the texts above, see builder/pack/unpack_template.h), so that an instance of the
  // application started inside a live run hosts from that run's folder only when the
  // folder holds its own files, computed as its own would be.
  build_identity,
  count
};

// Room for texts yet to come: a slot that an older builder left 0 reads as "".
inline constexpr size_t kDescriptorTextSlots = 16;
static_assert(static_cast<size_t>(build_text::count) <= kDescriptorTextSlots);

inline constexpr unsigned char kDescriptorTag[16] = {'o', 'n', 'e', 'f', 'i', 'l', 'e', '-',
                                                      'b', 'l', 'o', 'c', 'k', '-', 'v', '4'};

struct embedded_descriptor {
  unsigned char tag[16];
  uint32_t block_rva;
  uint32_t reserved;
  uint64_t block_size;
  uint32_t text_rva[kDescriptorTextSlots];
};

// Offsets of the fields in the file, for the builder (little-endian, as x86-64 is).
inline constexpr size_t kDescriptorSize = 96;
inline constexpr size_t kDescriptorBlockRva = 16;
inline constexpr size_t kDescriptorBlockSize = 24;
inline constexpr size_t kDescriptorTextRva = 32;
static_assert(sizeof(embedded_descriptor) == kDescriptorSize);
static_assert(offsetof(embedded_descriptor, block_rva) == kDescriptorBlockRva);
static_assert(offsetof(embedded_descriptor, block_size) == kDescriptorBlockSize);
static_assert(offsetof(embedded_descriptor, text_rva) == kDescriptorTextRva);

// The launcher's side (payload/embedded.cpp; unit tests link a fixture instead).
const unsigned char* embedded_block_data();
uint64_t embedded_block_size();
// Never null: a text the executable does not carry is "".
const wchar_t* embedded_text(build_text which);
