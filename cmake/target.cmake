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
  platform/runtime.cpp
  platform/clock.cpp
  platform/paths.cpp
  platform/shell.cpp
  platform/files.cpp
  platform/trees.cpp
  platform/security.cpp
  platform/processes.cpp
  platform/libraries.cpp
  platform/console.cpp
  platform/progress_window.cpp
  platform/background_flush.cpp
  platform/environment.cpp
  run/run_state.cpp
  run/supervision.cpp
  run/fail.cpp
  launcher/cache_1_open.cpp
  launcher/cache_2_check.cpp
  launcher/cache_3_readback.cpp
  launcher/cache_4_fill.cpp
  launcher/cache_5_repair.cpp
  launcher/cache_6_sweep.cpp
  launcher/cache_record.cpp
  launcher/directories.cpp
  launcher/entry_names.cpp
  launcher/first_start.cpp
  launcher/run.cpp
  launcher/run_mode.cpp
  runner/settings.cpp
  runner/command.cpp
  launcher/main.cpp
  templates/expand.cpp
  payload/reader.cpp
  payload/entry_name.cpp
  payload/case_fold.cpp
  payload/content_hash.cpp
  payload/entry_paths.cpp
  payload/walker.cpp
  payload/frame_threads.cpp
  platform/threads.cpp
  roles/role.cpp
  roles/child.cpp
  roles/command_line.cpp
  roles/quote.cpp
  roles/cleanup.cpp
  roles/sweep.cpp
  hosting/host.cpp
)
target_include_directories(onefile_launcher PUBLIC "${CMAKE_SOURCE_DIR}")
# Small rather than fast where the time goes to the system (process starts, files, the
# jobs): the stub carries all of it into every executable. What runs over every byte of a
# payload (the walk and the content hash) keeps -O2, as does libzstd's decoder
# (cmake/zstd.cmake). Code that nothing calls is left out of the stub (--gc-sections).
target_compile_options(onefile_launcher PRIVATE ${onefile_warnings} -Os -ffunction-sections -fno-exceptions -fno-rtti
                       -fno-asynchronous-unwind-tables)
set_source_files_properties(payload/content_hash.cpp payload/walker.cpp TARGET_DIRECTORY onefile_launcher
                            PROPERTIES COMPILE_OPTIONS -O2)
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
target_link_options(onefile_stub PRIVATE ${ONEFILE_EXE_LINK_FLAGS} -s -Wl,--gc-sections)
set_target_properties(onefile_stub PROPERTIES OUTPUT_NAME launcher-stub RUNTIME_OUTPUT_DIRECTORY "${ONEFILE_KIT_DIR}")

# The built-in main module of run mode (runner/): an ordinary main module that starts the
# program a build names. Built once, like the stub, and carried by both builders; linked
# statically, without time stamps, so that it is the same bytes in every executable.
add_library(onefile_runner SHARED runner/runner.cpp runner/command.cpp runner/settings.cpp roles/quote.cpp
            roles/command_line.cpp)
target_include_directories(onefile_runner PRIVATE "${CMAKE_SOURCE_DIR}")
target_compile_options(onefile_runner PRIVATE ${onefile_warnings} -O2 -fno-exceptions -fno-rtti
                       -fno-asynchronous-unwind-tables)
target_compile_definitions(onefile_runner PRIVATE UNICODE _UNICODE)
# MinGW's driver links every DLL with --enable-auto-image-base, which makes the image base a
# hash of the output's path: the same sources built in two checkouts gave two different
# modules. The base is fixed instead (ld's default for DLLs); the loader moves the module
# wherever it likes anyway.
target_link_options(onefile_runner PRIVATE -static -s -Wl,--no-insert-timestamp -Wl,--disable-auto-image-base)
set_target_properties(onefile_runner PROPERTIES PREFIX "" OUTPUT_NAME onefile-run
                      RUNTIME_OUTPUT_DIRECTORY "${ONEFILE_KIT_DIR}" LIBRARY_OUTPUT_DIRECTORY "${ONEFILE_KIT_DIR}")

include(cmake/testing.cmake)
include(cmake/bench.cmake)

# onefile-pack.exe: the builder for Windows, from the same sources as the host's, carrying
# this build's stub. The POSIX calls those sources make are served by builder/windows/
# (posix.h goes in front of every source); Ctrl+C comes through a console handler.
include(cmake/builder_sources.cmake)
include(cmake/builtin_stub.cmake)
# The same compression as the host's builder: multithreaded, which is what makes their
# blocks, and so their executables, the same bytes.
target_compile_definitions(zstd_full PRIVATE ZSTD_MULTITHREAD)
add_library(onefile_posix_windows STATIC builder/windows/posix.cpp builder/windows/interrupt.cpp)
target_include_directories(onefile_posix_windows PUBLIC "${CMAKE_SOURCE_DIR}")
target_compile_options(onefile_posix_windows PRIVATE ${onefile_warnings})
list(REMOVE_ITEM onefile_pack_sources builder/base/interrupt.cpp)
add_executable(onefile_pack_windows builder/cli/main.cpp ${onefile_pack_sources})
onefile_carry_stub(onefile_pack_windows "${ONEFILE_KIT_DIR}/launcher-stub.exe" "${ONEFILE_KIT_DIR}/onefile-run.dll")
add_dependencies(onefile_pack_windows onefile_stub onefile_runner)
target_include_directories(onefile_pack_windows PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/builder/windows/include")
target_compile_options(onefile_pack_windows PRIVATE ${onefile_warnings}
                       "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/builder/windows/posix.h>")
target_link_libraries(onefile_pack_windows PRIVATE zstd_full onefile_posix_windows)
target_link_options(onefile_pack_windows PRIVATE -municode -static -s)
set_target_properties(onefile_pack_windows PROPERTIES OUTPUT_NAME onefile-pack
                      RUNTIME_OUTPUT_DIRECTORY "${CMAKE_SOURCE_DIR}/build/bin")
