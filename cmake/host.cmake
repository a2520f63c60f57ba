# The builder's side: onefile-pack, which packs an application into a payload block and
# writes it with the launcher stub into one executable, and its unit tests. The stub
# comes from the Windows build (build/kit), which therefore goes first.

# A build for fuzzing (`make fuzz`, clang): everything of ours instrumented for libFuzzer,
# with AddressSanitizer and UndefinedBehaviorSanitizer; libzstd stays Debian's own.
option(ONEFILE_FUZZ "Build the fuzz targets with libFuzzer, ASan and UBSan (clang)" OFF)
if(ONEFILE_FUZZ)
  add_compile_options(-g -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

include(cmake/builder_sources.cmake)
include(cmake/builtin_stub.cmake)

# Everything but main(), shared by the program and its tests.
add_library(onefile_pack_lib STATIC ${onefile_pack_sources})
onefile_carry_stub(onefile_pack_lib "${ONEFILE_STUB}" "${ONEFILE_RUNNER}")
target_include_directories(onefile_pack_lib PUBLIC "${CMAKE_SOURCE_DIR}")
target_compile_options(onefile_pack_lib PRIVATE ${onefile_warnings})
find_package(Threads REQUIRED)
target_link_libraries(onefile_pack_lib PUBLIC zstd_full Threads::Threads)

# The program goes where the Windows build looks for it, beside the kit (build/bin and
# build/kit); other host builds (sanitizers, say) should point this elsewhere.
set(ONEFILE_PACK_OUTPUT_DIR "${CMAKE_SOURCE_DIR}/build/bin" CACHE PATH "Where onefile-pack is written")
add_executable(onefile-pack builder/cli/main.cpp)
target_compile_options(onefile-pack PRIVATE ${onefile_warnings})
target_link_libraries(onefile-pack PRIVATE onefile_pack_lib)
set_target_properties(onefile-pack PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ONEFILE_PACK_OUTPUT_DIR}")

# GoogleTest: Debian's prebuilt package when it is there, else its sources.
find_package(GTest CONFIG QUIET)
if(NOT TARGET GTest::gtest_main)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()

add_executable(onefile_pack_tests
  builder/testing/test_support.cpp
  builder/base/utf_test.cpp
  builder/base/files_test.cpp
  builder/pack/names_test.cpp
  builder/pack/exclude_test.cpp
  builder/pack/unpack_template_test.cpp
  payload/entry_name_test.cpp
  payload/walker_test.cpp
  builder/pack/pack_test.cpp
  builder/inspect/block_test.cpp
  builder/inspect/inspect_test.cpp
  builder/inspect/audit_test.cpp
  builder/inspect/rebuild_test.cpp
  builder/inspect/extract_test.cpp
  builder/executable/version_resource_test.cpp
  builder/executable/manifest_test.cpp
  builder/pe/pe_checksum_test.cpp
  builder/pe/program_kind_test.cpp
  builder/executable/icon_file_test.cpp
  builder/executable/icon_source_test.cpp
  builder/executable/main_module_check_test.cpp
  builder/executable/imports_test.cpp
  builder/executable/executable_writer_test.cpp
  builder/executable/build_executable_test.cpp
  builder/cli/cli_test.cpp
  builder/cli/pack_steps_test.cpp
  builder/cli/build_command_test.cpp
  builder/cli/info_command_test.cpp
  builder/cli/extract_command_test.cpp
)
target_compile_options(onefile_pack_tests PRIVATE ${onefile_warnings})
target_link_libraries(onefile_pack_tests PRIVATE onefile_pack_lib GTest::gtest_main)
# Where the tests find the program and the source tree.
target_compile_definitions(onefile_pack_tests PRIVATE
  ONEFILE_PACK_PROGRAM="$<TARGET_FILE:onefile-pack>"
  ONEFILE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(onefile_pack_tests onefile-pack)
set_target_properties(onefile_pack_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools")

include(cmake/install.cmake)
include(fuzz/fuzz.cmake)
