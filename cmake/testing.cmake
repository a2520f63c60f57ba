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
  payload/entry_name_test.cpp
  payload/content_hash_test.cpp
  launcher/directories_test.cpp
  launcher/entry_names_test.cpp
  run/fail_test.cpp
  platform/environment_test.cpp
  platform/trees_test.cpp
  platform/security_test.cpp
  platform/background_flush_test.cpp
  platform/system_text_test.cpp
  launcher/unpack_root_test.cpp
  launcher/cache_record_test.cpp
  launcher/cache_3_readback_test.cpp
  launcher/cache_6_sweep_test.cpp
  roles/command_line_test.cpp
  roles/role_test.cpp
  roles/cleanup_test.cpp
  roles/sweep_test.cpp
  runner/runner_test.cpp
)
target_link_libraries(onefile_unit_tests PRIVATE onefile_launcher zstd_full gtest gtest_main)
target_compile_options(onefile_unit_tests PRIVATE ${onefile_warnings})
target_link_options(onefile_unit_tests PRIVATE -static)
target_link_libraries(onefile_unit_tests PRIVATE advapi32 shell32)
add_test(NAME unit COMMAND onefile_unit_tests)

# Test applications (main modules) and small helper programs.
function(onefile_test_dll name source)
  add_library(${name} SHARED ${source})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/apps"
                                          RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/apps")
  target_compile_options(${name} PRIVATE ${onefile_warnings})
  target_compile_definitions(${name} PRIVATE UNICODE _UNICODE)
  target_link_options(${name} PRIVATE -static -s)
endfunction()
onefile_test_dll(probe tests/apps/probe.cpp)
onefile_test_dll(no_entry tests/apps/no_entry.cpp)
onefile_test_dll(gui_app tests/apps/gui_app.cpp)
onefile_test_dll(hello demo/hello.cpp)
# Linked as MinGW links by default (its runtime DLLs, not -static), for the builder's
# warning about imports that neither the payload nor Windows has.
add_library(needs_runtime SHARED tests/apps/needs_runtime.cpp)
set_target_properties(needs_runtime PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/apps"
                                              RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/apps")
target_compile_options(needs_runtime PRIVATE ${onefile_warnings})
target_link_options(needs_runtime PRIVATE -s -shared-libgcc)
set_target_properties(hello PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/demo")

function(onefile_test_tool name source)
  add_executable(${name} ${source})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/tools")
  target_compile_options(${name} PRIVATE ${onefile_warnings})
  target_link_options(${name} PRIVATE -municode -static)
endfunction()
onefile_test_tool(exit_code tests/tools/exit_code.cpp)
# A program for run mode, in a folder of its own (it is packed with --dir).
onefile_test_tool(report tests/apps/report.cpp)
set_target_properties(report PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/apps/report")
# The same program for 32-bit Windows (x86), which 64-bit Windows runs through WoW64; made
# with the i686 cross compiler, as this build's toolchain is the x86-64 one.
find_program(ONEFILE_I686_CXX NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++ REQUIRED)
set(report32 "${CMAKE_BINARY_DIR}/tests/apps/report32/report.exe")
add_custom_command(OUTPUT "${report32}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/tests/apps/report32"
  COMMAND "${ONEFILE_I686_CXX}" -O2 -Wall -Wextra -municode -static -s -o "${report32}"
          "${CMAKE_SOURCE_DIR}/tests/apps/report.cpp"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/apps/report.cpp" VERBATIM)
add_custom_target(report32 ALL DEPENDS "${report32}")
# A .NET program, for any CPU and for x64 only (Debian's C# compiler).
find_program(ONEFILE_MCS mcs REQUIRED)
foreach(platform anycpu x64)
  set(net_exe "${CMAKE_BINARY_DIR}/tests/apps/net_${platform}/hello_net.exe")
  add_custom_command(OUTPUT "${net_exe}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/tests/apps/net_${platform}"
    COMMAND "${ONEFILE_MCS}" -nologo -platform:${platform} "-out:${net_exe}" "${CMAKE_SOURCE_DIR}/tests/apps/hello_net.cs"
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/apps/hello_net.cs" VERBATIM)
  add_custom_target(hello_net_${platform} ALL DEPENDS "${net_exe}")
endforeach()
onefile_test_tool(holder tests/tools/holder.cpp)
onefile_test_tool(window_list tests/tools/window_list.cpp)
onefile_test_tool(starter tests/tools/starter.cpp)

# The stub, unstripped, to prove what it links.
add_executable(launcher_symbols payload/embedded.cpp)
target_link_libraries(launcher_symbols PRIVATE onefile_launcher)
target_link_options(launcher_symbols PRIVATE ${ONEFILE_EXE_LINK_FLAGS})
set_target_properties(launcher_symbols PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/tools")
add_test(NAME launcher_links_decoder_only
         COMMAND bash "${CMAKE_SOURCE_DIR}/tests/check-launcher-symbols.sh" $<TARGET_FILE:launcher_symbols>)

# Whole-program tests: the real executables under Wine, driven from Python.
function(onefile_python_test name module)
  add_test(NAME ${name} COMMAND python3 -m unittest -v ${module} WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/tests")
endfunction()
onefile_python_test(unpack_run test_unpack)
onefile_python_test(roles_and_hosting test_roles)
onefile_python_test(cleanup_and_console test_cleanup)
onefile_python_test(hostile_conditions test_hostile)
onefile_python_test(nothing_left_behind test_leftovers)
onefile_python_test(cache test_cache)
onefile_python_test(run_mode test_run_mode)
onefile_python_test(unpack_root test_unpack_root)
# Its own display and Wine prefix (build/wineprefix-gui): its log-off ends every process there.
onefile_python_test(windowed test_windowed)

# Every fuzz target's checked-in corpus, replayed once by the host build's plain programs.
include(fuzz/targets.cmake)
foreach(target ${onefile_fuzz_targets})
  add_test(NAME fuzz_corpus_${target}
           COMMAND "${ONEFILE_HOST_BINARY_DIR}/fuzz/fuzz_${target}" "${CMAKE_SOURCE_DIR}/fuzz/corpus/${target}")
endforeach()

# The builder's own unit tests, built by the host build.
add_test(NAME builder_unit COMMAND "${ONEFILE_HOST_BINARY_DIR}/tools/onefile_pack_tests")
# Wine's upper-casing of every UTF-16 unit, for the builder's case-folding test.
onefile_test_tool(upcase_table tests/tools/upcase_table.cpp)
target_link_libraries(upcase_table PRIVATE ntdll)
set_tests_properties(builder_unit PROPERTIES ENVIRONMENT "ONEFILE_UPCASE_TABLE=$<TARGET_FILE:upcase_table>")
add_test(NAME libzstd_versions
         COMMAND bash "${CMAKE_SOURCE_DIR}/tests/check-libzstd-versions.sh" "${ONEFILE_PACK}" "${ZSTD_SOURCE_DIR}")
# The kit the builders carry is the same bytes wherever the checkout lies: its targets are
# built twice, from copies of the sources at two paths, and compared (no Wine).
add_test(NAME kit_reproducible
         COMMAND bash "${CMAKE_SOURCE_DIR}/tests/check-kit-reproducible.sh" "${CMAKE_SOURCE_DIR}" "${ZSTD_SOURCE_DIR}"
                 "${CMAKE_COMMAND}")
# The script that chooses the revision of libzstd's source (no Wine).
onefile_python_test(fetch_zstd_source test_fetch_zstd_source)
onefile_test_tool(version_info tests/tools/version_info.cpp)
target_link_libraries(version_info PRIVATE version)
onefile_python_test(resources test_resources)
onefile_python_test(executable_format test_executable)
onefile_python_test(windows_builder test_windows_builder)
onefile_python_test(info test_info)
onefile_python_test(cmake_example test_cmake_example)
# No room of the launcher includes one above it.
add_test(NAME rooms_call_down_only COMMAND bash "${CMAKE_SOURCE_DIR}/tests/check-rooms.sh")
# The builder's table of Windows' own DLLs is the one its generator makes from the sources
# kept in scripts/data/ (no Wine, no network).
add_test(NAME system_dlls_current COMMAND python3 "${CMAKE_SOURCE_DIR}/scripts/gen-system-dlls.py" --check)
