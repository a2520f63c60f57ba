# Tests of the Windows side, run by ctest with Wine as the emulator.
enable_testing()

set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# Unit tests of the launcher's pieces, in one executable.
add_executable(onefile_unit_tests
  tests/unit/build_info_fixture.cpp
  templates/expand_test.cpp
  payload/reader_test.cpp
)
target_link_libraries(onefile_unit_tests PRIVATE onefile_launcher zstd_full gtest gtest_main)
target_compile_options(onefile_unit_tests PRIVATE ${onefile_warnings})
target_link_options(onefile_unit_tests PRIVATE -static)
add_test(NAME unit COMMAND onefile_unit_tests)
