# The Windows side: the launcher, linked once as the stub executable that onefile-pack
# writes every application's executable from; onefile-pack.exe, the builder for Windows;
# the unit tests, the test applications and the whole-program tests.

set(ONEFILE_KIT_DIR "${CMAKE_SOURCE_DIR}/build/kit" CACHE PATH
    "Where the launcher stub goes, for the builders to carry")
set(ONEFILE_PACK "${CMAKE_SOURCE_DIR}/build/bin/onefile-pack" CACHE FILEPATH "The host builder")
set(ONEFILE_HOST_BINARY_DIR "${CMAKE_SOURCE_DIR}/build/host" CACHE PATH "The host build tree")
set(WINE_RUN "${CMAKE_SOURCE_DIR}/tests/wine-run")
set(CMAKE_CROSSCOMPILING_EMULATOR "${WINE_RUN}")

# Our own code. platform/ depends on nothing of ours; payload/ needs only libzstd's
# decompression side; nothing here may reach the compression side.
add_library(onefile_launcher STATIC
  platform/platform.cpp
  platform/environment.cpp
  launcher/fail.cpp
  launcher/cache.cpp
  launcher/directories.cpp
  launcher/entry_names.cpp
  launcher/run.cpp
  launcher/main.cpp
  templates/expand.cpp
  payload/reader.cpp
  payload/entry_name.cpp
  roles/role.cpp
  roles/child.cpp
  roles/command_line.cpp
  roles/cleanup.cpp
  roles/sweep.cpp
  hosting/host.cpp
)
target_include_directories(onefile_launcher PUBLIC "${CMAKE_SOURCE_DIR}")
target_compile_options(onefile_launcher PRIVATE ${onefile_warnings} -O2 -fno-exceptions -fno-rtti
                       -fno-asynchronous-unwind-tables)
target_compile_definitions(onefile_launcher PRIVATE UNICODE _UNICODE)
target_link_libraries(onefile_launcher PUBLIC zstd_decompress)

# Which revision of libzstd's Debian source the stub's decoder is built from, one line
# beside the stub: a builder that carries the stub carries this too (onefile-pack --version).
file(CONFIGURE OUTPUT "${ONEFILE_KIT_DIR}/libzstd-source.txt" CONTENT "@ONEFILE_ZSTD_SOURCE_REVISION@\n" @ONLY)

# The link flags of the stub (and of the test programs that stand in for it). Sections
# aligned to pages in the file as in memory let the loader map the image, the payload
# block included, straight from the file instead of reading it in, which under Wine
# costs tens of milliseconds per start for a large payload.
set(ONEFILE_EXE_LINK_FLAGS -municode -mconsole -static -Wl,--stack,0x968000 -Wl,--file-alignment,0x1000
    -Wl,--no-insert-timestamp)

# The stub: the whole launcher with an empty descriptor (payload/embedded.h), stripped and
# without resources; onefile-pack adds those, the block and the texts.
add_executable(onefile_stub payload/embedded.cpp)
target_compile_options(onefile_stub PRIVATE ${onefile_warnings} -O2 -fno-exceptions -fno-rtti)
target_link_libraries(onefile_stub PRIVATE onefile_launcher)
target_link_options(onefile_stub PRIVATE ${ONEFILE_EXE_LINK_FLAGS} -s)
set_target_properties(onefile_stub PROPERTIES OUTPUT_NAME launcher-stub RUNTIME_OUTPUT_DIRECTORY "${ONEFILE_KIT_DIR}")

include(cmake/testing.cmake)
include(cmake/bench.cmake)
