/*
 * Tests write_executable and check_stub, mostly through build_executable with the built-in stub
 * and the sample identity. The build helper writes an executable into a temporary directory. The
 * results are read back with pe::image, find_descriptor, embedded_block and the checksum routine,
 * and also with the MinGW objdump or windres tools when installed. Further tests compare whole
 * files byte by byte, both for reproducibility and for the console and windowed forms. Others feed
 * altered stubs and an oversized block to check the refusals.
 */
#include "builder/executable/executable_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "builder/base/error.h"
#include "builder/executable/build_executable.h"
#include "builder/base/builtin_stub.h"
#include "builder/executable/descriptor.h"
#include "builder/inspect/block.h"
#include "builder/pe/pe_checksum.h"
#include "builder/pe/pe_format.h"
#include "builder/pe/pe_image.h"
#include "builder/testing/test_support.h"

namespace onefile {
namespace {

using testing::pattern;

std::string text_of(const bytes& content) { return std::string(content.begin(), content.end()); }

// A modifiable copy of the built-in stub, which RefusesStubsItCannotUse alters one field at a
// time.
bytes stub_bytes() { return bytes(onefile_builtin_stub, onefile_builtin_stub + onefile_builtin_stub_size); }

// The company is non-ASCII UTF-8, so the descriptor texts show the conversion to UTF-16. The
// quoted description must come out escaped in the resource script.
app_identity sample_identity() {
  return {"Soci\xC3\xA9t\xC3\xA9 \xE6\x97\xA5", "Some App", "4.5.6", "Does \"things\"", "", ""};
}

// Builds `name` in `work` from the built-in stub, `block` and the sample identity.
std::string build(const temp_dir& work, const std::string& name, const bytes& block,
                  const std::string* icon = nullptr) {
  // A null path selects the stub this program carries.
  launcher_stub stub(nullptr);
  std::string exe = work.file(name);
  build_executable(stub, block.data(), block.size(), sample_identity(),
                   application_resources(sample_identity(), exe, icon), exe);
  return exe;
}

// Maps a descriptor text address to a file offset with room for one 16-bit unit, then reads units
// until a zero unit or the end of the file. "(outside)" can never match an expected text, so a bad
// address fails the comparison instead of reading out of bounds.
std::u16string text_at(const bytes& exe, const pe::image& image, uint32_t rva) {
  std::optional<size_t> at = image.file_offset(rva, 2);
  if (!at) return u"(outside)";
  std::u16string text;
  for (size_t i = *at; i + 1 < exe.size() && pe::get16(&exe[i]) != 0; i += 2) text += pe::get16(&exe[i]);
  return text;
}

// The image as the loader and other tools see it: the stub's sections unchanged, two more
// read-only data sections at page boundaries in the file and in memory, the sizes and the
// resource directory that go with them, the standard checksum, no time stamp; the
// block at the start of .payload exactly, the texts where the descriptor says.
TEST(ExecutableWriter, PeFactsReadBack) {
  temp_dir work;
  // An odd length: the texts then start at align_up(100003, 8) = 100008, after five bytes of
  // padding, so the 8-alignment is exercised.
  bytes block = pattern(100003);
  bytes exe = read_file(build(work, "Some App.exe", block));
  pe::image image(exe.data(), exe.size());
  pe::image stub(onefile_builtin_stub, onefile_builtin_stub_size);

  ASSERT_EQ(image.sections().size(), stub.sections().size() + 2);
  for (size_t i = 0; i < stub.sections().size(); ++i) {
    const pe::section& s = stub.sections()[i];
    EXPECT_EQ(image.sections()[i].name, s.name);
    if (s.raw_size == 0) continue;
    // Only .rdata may differ from the stub, since the descriptor patched with the block and text
    // addresses lives there.
    bool same = std::equal(exe.begin() + s.raw_offset, exe.begin() + s.raw_offset + s.raw_size,
                           onefile_builtin_stub + s.raw_offset);
    EXPECT_EQ(same, s.name != ".rdata") << s.name << ": only the descriptor changes";
  }
  const pe::section& rsrc = image.sections()[stub.sections().size()];
  const pe::section& payload = image.sections()[stub.sections().size() + 1];
  struct fact {
    const char* what;
    uint64_t actual, expected;
  };
  // The stub's end in memory rounded up to a page, where .rsrc must begin.
  const uint32_t stub_end = static_cast<uint32_t>(pe::align_up(
      stub.sections().back().virtual_address + stub.sections().back().virtual_size, 0x1000));
  // The .rsrc offset must equal the stub's size with no padding, which holds because the built-in
  // stub ends on a file-alignment boundary. The checksum is recomputed leaving out the CheckSum
  // field, 64 bytes into the optional header.
  const fact facts[] = {
      {"machine", image.machine(), 0x8664},
      {"PE32+", image.magic(), 0x20B},
      {"time stamp", image.time_stamp(), 0},
      {"subsystem (console)", image.subsystem(), 3},
      {"stack reserve", image.stack_reserve(), 0x968000},
      {"file alignment", image.file_alignment(), 0x1000},
      {"section alignment", image.section_alignment(), 0x1000},
      {".rsrc flags", rsrc.characteristics, 0x40000040},
      {".payload flags", payload.characteristics, 0x40000040},
      {".rsrc address", rsrc.virtual_address, stub_end},
      {".rsrc offset", rsrc.raw_offset, onefile_builtin_stub_size},
      {".rsrc raw size page-aligned", rsrc.raw_size % 0x1000, 0},
      {".payload address", payload.virtual_address, pe::align_up(rsrc.virtual_address + rsrc.virtual_size, 0x1000)},
      {".payload offset", payload.raw_offset, rsrc.raw_offset + rsrc.raw_size},
      {".payload raw size page-aligned", payload.raw_size % 0x1000, 0},
      {"file ends with .payload", exe.size(), payload.raw_offset + payload.raw_size},
      {"image size", image.size_of_image(), pe::align_up(payload.virtual_address + payload.virtual_size, 0x1000)},
      {"resource directory", image.directory(pe::kResourceDirectory).address, rsrc.virtual_address},
      {"resource size", image.directory(pe::kResourceDirectory).size, rsrc.virtual_size},
      {"no signature", image.directory(pe::kSecurityDirectory).size, 0},
      {"checksum", image.checksum(), pe::file_checksum(exe.data(), exe.size(), image.optional_header_offset() + 64)},
  };
  for (const fact& f : facts) EXPECT_EQ(f.actual, f.expected) << f.what;
  EXPECT_EQ(rsrc.name, ".rsrc");
  EXPECT_EQ(payload.name, ".payload");

  // The block must start exactly at .payload's raw offset and match byte for byte.
  std::optional<block_span> found = pe::embedded_block(exe.data(), exe.size());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data, exe.data() + payload.raw_offset);
  EXPECT_EQ(bytes(found->data, found->data + found->size), block);
  std::optional<size_t> descriptor = pe::find_descriptor(image);
  ASSERT_TRUE(descriptor);
  // The five texts in descriptor order: the company, the product, and then the version three
  // times.
  const std::u16string expected[] = {u"Soci\u00E9t\u00E9 \u65E5", u"Some App", u"4.5.6", u"4.5.6", u"4.5.6"};
  for (size_t i = 0; i < 5; ++i) {
    uint32_t rva = pe::get32(&exe[*descriptor + kDescriptorTextRva + 4 * i]);
    EXPECT_EQ(rva % 8, 0u);
    EXPECT_EQ(text_at(exe, image, rva), expected[i]) << i;
  }

  // objdump, which nobody here wrote, reads the same headers.
  if (!testing::have_program("x86_64-w64-mingw32-objdump")) GTEST_SKIP() << "no objdump";
  // A time stamp of 0 shows as the epoch, and Entry 2 is the resource directory.
  std::string headers = testing::run_process({"x86_64-w64-mingw32-objdump", "-p", "-h", work.file("Some App.exe")}).out;
  for (const char* piece : {"SizeOfStackReserve\t0000000000968000", "Time/Date\t\tThu Jan  1 00:00:00 1970",
                            "Subsystem\t\t00000003", "Entry 2 ", ".payload", ".rsrc", "FileAlignment\t\t00001000"}) {
    EXPECT_NE(headers.find(piece), std::string::npos) << piece << "\n" << headers;
  }
}

// A windowed executable is the console one with the header's Subsystem field set to the
// GUI subsystem, and the checksum that goes with it: the same launcher, the same block.
TEST(ExecutableWriter, WindowedDiffersOnlyInSubsystemAndChecksum) {
  // Both builds use the file name a.exe in separate directories, because the name goes into the
  // version resource; any other difference shows up in the byte comparison.
  temp_dir work;
  bytes block = pattern(7001);
  launcher_stub stub(nullptr);
  bytes written[2];
  const launcher_subsystem kinds[2] = {launcher_subsystem::console, launcher_subsystem::windowed};
  for (int i = 0; i < 2; ++i) {
    std::string exe = work.file(i == 0 ? "console/a.exe" : "windowed/a.exe");
    std::filesystem::create_directories(work.file(i == 0 ? "console" : "windowed"));
    build_executable(stub, block.data(), block.size(), sample_identity(),
                     application_resources(sample_identity(), exe, nullptr), exe, kinds[i]);
    written[i] = read_file(exe);
  }
  ASSERT_EQ(written[0].size(), written[1].size());
  pe::image console(written[0].data(), written[0].size());
  pe::image windowed(written[1].data(), written[1].size());
  EXPECT_EQ(console.subsystem(), pe::kSubsystemConsole);
  EXPECT_EQ(windowed.subsystem(), pe::kSubsystemWindows);
  const size_t subsystem_at = windowed.optional_header_offset() + pe::kSubsystem;
  const size_t checksum_at = windowed.optional_header_offset() + pe::kCheckSum;
  EXPECT_EQ(windowed.checksum(), pe::file_checksum(written[1].data(), written[1].size(), checksum_at));
  // Stops at the first differing byte outside the two-byte Subsystem and four-byte CheckSum
  // fields, so a broken layout gives one failure rather than thousands.
  for (size_t i = 0; i < written[0].size(); ++i) {
    bool field = (i >= subsystem_at && i < subsystem_at + 2) || (i >= checksum_at && i < checksum_at + 4);
    if (!field && written[0][i] != written[1][i]) {
      ADD_FAILURE() << "byte " << i << " differs";
      break;
    }
  }
}

// Two builds in different temporary directories, with the same name and block, must match exactly;
// the zeroed time stamp is part of what makes that hold.
TEST(ExecutableWriter, SameInputsSameBytes) {
  temp_dir one, two;
  bytes block = pattern(5000);
  bytes first = read_file(build(one, "a.exe", block));
  EXPECT_EQ(first, read_file(build(two, "a.exe", block)));
  EXPECT_NE(first, read_file(build(two, "b.exe", block)));  // the file name is in the version resource
}

// The resources as windres, which nobody here wrote, reads them from the executable.
TEST(ExecutableWriter, ResourcesReadBackByWindres) {
  if (!testing::have_program("x86_64-w64-mingw32-windres")) GTEST_SKIP() << "no windres";
  temp_dir work;
  // A minimal icon file, so that application_resources adds the icon group and icon resources the
  // script is checked for.
  bytes icon = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 48, 0, 0, 0, 22, 0, 0, 0};
  bytes image = {40, 0, 0, 0};
  image.resize(48, 7);
  icon.insert(icon.end(), image.begin(), image.end());
  write_file(work.file("app.ico"), icon.data(), icon.size());
  std::string ico = work.file("app.ico");
  std::string exe = build(work, "Some App.exe", pattern(300), &ico);
  testing::cli_result rc = testing::run_process(
      {"x86_64-w64-mingw32-windres", "-J", "coff", "-O", "rc", "-i", exe, "-o", work.file("res.rc")});
  ASSERT_EQ(rc.code, 0) << rc.out;
  std::string script = text_of(read_file(work.file("res.rc")));
  // windres writes FILEVERSION with commas and fills out the three-part 4.5.6 with a 0. It doubles
  // each quote inside the description.
  for (const char* piece :
       {"FILEVERSION 4, 5, 6, 0", "VALUE \"ProductName\", \"Some App\"", "VALUE \"FileVersion\", \"4.5.6\"",
        "VALUE \"ProductVersion\", \"4.5.6\"", "VALUE \"OriginalFilename\", \"Some App.exe\"",
        "VALUE \"InternalName\", \"Some App\"", "VALUE \"FileDescription\", \"Does \"\"things\"\"\"",
        "RT_MANIFEST", "requestedExecutionLevel", "RT_GROUP_ICON", "RT_ICON"}) {
    EXPECT_NE(script.find(piece), std::string::npos) << piece << "\n" << script;
  }
}

// A stub the writer cannot use is refused, naming it, before anything is written.
TEST(ExecutableWriter, RefusesStubsItCannotUse) {
  pe::image stub(onefile_builtin_stub, onefile_builtin_stub_size);
  size_t optional = stub.optional_header_offset();
  // Applies one change to a fresh copy of the built-in stub, so each case breaks a single rule.
  auto changed = [&](auto change) {
    bytes copy = stub_bytes();
    change(copy);
    return copy;
  };
  size_t descriptor = *pe::find_descriptor(stub);
  size_t last_section = stub.section_table_offset() + (stub.sections().size() - 1) * pe::kSectionHeaderSize;
  // The stub's alignment is 0x1000, so a SectionAlignment of 0x200 falls below it and 0x3000 is no
  // power of two. Putting the last section at 0xFFFFF000 pushes the next address past the 2 GiB
  // limit, 0x1000 lands on earlier sections, and last_rva + 0x10 is off a page boundary.
  uint32_t last_rva = stub.sections().back().virtual_address;
  // Data directories begin 112 bytes into a PE32+ optional header, 8 bytes each; entry 2 is the
  // resources, entry 4 the certificate table, and +4 is the size field. File header +8 is the COFF
  // symbol table pointer, and +2 is the section count, which 0xFFFF makes run past the file.
  // Copying 16 descriptor bytes 64 further on keeps the copy 8-aligned, so it counts as a second
  // descriptor.
  const std::pair<bytes, const char*> cases[] = {
      {testing::text_bytes("not a program"), "is not a PE file"},
      {testing::minimal_pe(0x8664, true, {"run_code"}), "is not a program (a DLL"},
      {testing::minimal_pe(0x014C, false, {}), "is not an x86-64 program"},
      {changed([&](bytes& b) { pe::set32(&b[optional + 112 + 8 * 2 + 4], 16); }), "has resources of its own"},
      {changed([&](bytes& b) { pe::set32(&b[optional + 112 + 8 * 4 + 4], 16); }), "is signed"},
      {changed([&](bytes& b) { pe::set32(&b[stub.file_header_offset() + 8], 0x1000); }), "is not stripped"},
      {changed([&](bytes& b) { b.push_back(0); }), "has data after its last section"},
      {changed([&](bytes& b) { b[descriptor] = 'X'; }), "has no launcher descriptor"},
      {changed([&](bytes& b) { std::copy_n(&b[descriptor], 16, &b[descriptor + 64]); }), "has no launcher descriptor (or more than one)"},
      {changed([&](bytes& b) { pe::set16(&b[stub.file_header_offset() + 2], 0xFFFF); }), "is a PE file cut short"},
      // The sections added after the stub's would overlap its own, or their addresses
      // would wrap at 4 GiB.
      {changed([&](bytes& b) { pe::set32(&b[optional + pe::kSectionAlignment], 0x200); }),
       "has a SectionAlignment below its FileAlignment"},
      {changed([&](bytes& b) { pe::set32(&b[optional + pe::kSectionAlignment], 0x3000); }), "has no usable alignment"},
      {changed([&](bytes& b) { pe::set32(&b[last_section + pe::kSectionVirtualAddress], 0xFFFFF000); }),
       "has sections beyond what an image holds"},
      {changed([&](bytes& b) { pe::set32(&b[last_section + pe::kSectionVirtualAddress], 0x1000); }),
       "has sections out of order or overlapping in memory"},
      {changed([&](bytes& b) { pe::set32(&b[last_section + pe::kSectionVirtualAddress], last_rva + 0x10); }),
       "has a section not aligned in memory"},
  };
  for (const auto& [content, message] : cases) {
    try {
      check_stub(content.data(), content.size(), "my-stub.exe");
      ADD_FAILURE() << message;
    } catch (const usage_error& e) {
      // Each message must appear at the very start of the error text, right after the prefix that
      // names the stub as shown.
      EXPECT_EQ(std::string(e.what()).find(std::string("the launcher stub my-stub.exe ") + message), 0u)
          << e.what();
    }
  }
}

TEST(ExecutableWriter, RefusesABlockBeyondWhatAnImageHolds) {
  temp_dir work;
  application_image app;
  unsigned char byte = 0;
  app.block = &byte;
  // 3 GiB claimed against a single real byte: the size check fails before the block is read, so
  // nothing reads past that byte.
  app.block_size = uint64_t{3} << 30;  // refused before a byte of it is read
  output_file out(work.file("big.exe"), true);
  try {
    write_executable(onefile_builtin_stub, onefile_builtin_stub_size, app, out);
    ADD_FAILURE();
  } catch (const error& e) {
    EXPECT_NE(std::string(e.what()).find("does not fit in an executable"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace onefile
