# Fuzz targets of every reader of bytes from outside. Each target is one
# LLVMFuzzerTestOneInput; the normal host build links it with fuzz/replay_main.cpp into a
# program that feeds it the checked-in corpus once (`make test`), and a build configured
# with ONEFILE_FUZZ=ON (clang-14, libFuzzer, ASan, UBSan: `make fuzz`) links it with
# libFuzzer instead.
include(fuzz/targets.cmake)
add_custom_target(onefile_fuzz_targets)
foreach(target ${onefile_fuzz_targets})
  if(ONEFILE_FUZZ)
    add_executable(fuzz_${target} fuzz/${target}_fuzz.cpp)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${target} fuzz/${target}_fuzz.cpp fuzz/replay_main.cpp)
  endif()
  target_compile_options(fuzz_${target} PRIVATE ${onefile_warnings})
  target_link_libraries(fuzz_${target} PRIVATE onefile_pack_lib)
  set_target_properties(fuzz_${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
  add_dependencies(onefile_fuzz_targets fuzz_${target})
endforeach()
# The launcher's command-line rule is plain code; it is built here for the host as it is.
target_sources(fuzz_command_line PRIVATE roles/command_line.cpp)
# So is the launcher's template expander, over a fake Windows of the input's making.
target_sources(fuzz_expand PRIVATE templates/expand.cpp)
# So are run mode's settings reader and what its module builds from them.
target_sources(fuzz_run_settings PRIVATE runner/settings.cpp runner/command.cpp roles/quote.cpp)
# So is the launcher's reader of a cache folder's record, with the entry-name rule it asks.
target_sources(fuzz_cache_record PRIVATE launcher/cache_record.cpp launcher/entry_names.cpp)
