# The Windows side: the launcher library that every application's executable is linked
# from, the unit tests, the test applications and the whole-program tests.

set(ONEFILE_KIT_DIR "${CMAKE_SOURCE_DIR}/build/kit" CACHE PATH
    "Where the launcher library, libzstd's decoder and the manifest go for onefile-pack")
set(ONEFILE_PACK "${CMAKE_SOURCE_DIR}/build/bin/onefile-pack" CACHE FILEPATH "The host builder")
set(ONEFILE_HOST_BINARY_DIR "${CMAKE_SOURCE_DIR}/build/host" CACHE PATH "The host build tree")
set(WINE_RUN "${CMAKE_SOURCE_DIR}/tests/wine-run")
set(CMAKE_CROSSCOMPILING_EMULATOR "${WINE_RUN}")

set_target_properties(zstd_decompress PROPERTIES ARCHIVE_OUTPUT_DIRECTORY "${ONEFILE_KIT_DIR}")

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
set_target_properties(onefile_launcher PROPERTIES ARCHIVE_OUTPUT_DIRECTORY "${ONEFILE_KIT_DIR}")

configure_file(resources/app.manifest "${ONEFILE_KIT_DIR}/app.manifest" COPYONLY)

# The link flags every launcher executable gets (onefile-pack uses the same list).
set(ONEFILE_EXE_LINK_FLAGS -municode -mconsole -static -Wl,--stack,0x968000 -Wl,--file-alignment,0x1000
    -Wl,--no-insert-timestamp)

include(cmake/testing.cmake)
include(cmake/bench.cmake)
