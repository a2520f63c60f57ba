# The launcher stub, the run-mode module and the manifest that a builder carries inside itself
# (builder/base/builtin_stub.S).
enable_language(ASM)
set(ONEFILE_STUB "${CMAKE_SOURCE_DIR}/build/kit/launcher-stub.exe" CACHE FILEPATH
    "The launcher stub the builder carries (made by the Windows build)")
set(ONEFILE_RUNNER "${CMAKE_SOURCE_DIR}/build/kit/onefile-run.dll" CACHE FILEPATH
    "The built-in main module of run mode the builder carries (made by the Windows build)")

function(onefile_carry_stub target stub runner)
  if(NOT CMAKE_CROSSCOMPILING AND NOT EXISTS "${stub}")
    message(FATAL_ERROR "The launcher stub ${stub} does not exist: build the Windows side first "
                        "('make' does), or point ONEFILE_STUB at a stub.")
  endif()
  if(NOT CMAKE_CROSSCOMPILING AND NOT EXISTS "${runner}")
    message(FATAL_ERROR "The run-mode module ${runner} does not exist: build the Windows side first "
                        "('make' does), or point ONEFILE_RUNNER at one.")
  endif()
  set(manifest "${CMAKE_SOURCE_DIR}/resources/app.manifest")
  set_source_files_properties(builder/base/builtin_stub.S TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_DEFINITIONS "ONEFILE_STUB_FILE=\"${stub}\";ONEFILE_MANIFEST_FILE=\"${manifest}\";ONEFILE_RUNNER_FILE=\"${runner}\""
    OBJECT_DEPENDS "${stub};${manifest};${runner}")
  # The Debian source revision of libzstd in the stub, recorded beside it by the Windows
  # build (libzstd-source.txt), for onefile-pack --version; empty when there is none.
  get_filename_component(stub_dir "${stub}" DIRECTORY)
  set(revision "")
  if(EXISTS "${stub_dir}/libzstd-source.txt")
    file(STRINGS "${stub_dir}/libzstd-source.txt" revision LIMIT_COUNT 1)
    if(NOT revision MATCHES "^[0-9A-Za-z.+~:-]+$")
      message(FATAL_ERROR "${stub_dir}/libzstd-source.txt holds no Debian revision: '${revision}'")
    endif()
  endif()
  target_compile_definitions(${target} PRIVATE ONEFILE_STUB_LIBZSTD="${revision}")
endfunction()
