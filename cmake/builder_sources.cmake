# The builder's sources, less main(): the host's onefile-pack and the Windows
# onefile-pack.exe are made from the same list.
set(onefile_pack_sources
  tools/utf.cpp
  tools/interrupt.cpp
  payload/entry_name.cpp
  tools/names.cpp
  tools/sha256.cpp
  tools/unpack_template.cpp
  tools/files.cpp
  tools/pack.cpp
  tools/block.cpp
  tools/inspect.cpp
  tools/extract.cpp
  tools/executable/pe_image.cpp
  tools/executable/pe_checksum.cpp
  tools/executable/resource_section.cpp
  tools/executable/version_resource.cpp
  tools/executable/icon_file.cpp
  tools/executable/app_identity.cpp
  tools/executable/descriptor.cpp
  tools/executable/main_module_check.cpp
  tools/executable/executable_writer.cpp
  tools/executable/build_executable.cpp
  tools/executable/builtin_stub.S
  tools/run_mode.cpp
  tools/cli.cpp
)
