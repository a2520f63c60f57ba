# The launcher stub and the manifest that a builder carries inside itself
# (tools/executable/builtin_stub.S).
enable_language(ASM)
set(ONEFILE_STUB "${CMAKE_SOURCE_DIR}/build/kit/launcher-stub.exe" CACHE FILEPATH
    "The launcher stub the builder carries (made by the Windows build)")

function(onefile_carry_stub target stub)
  if(NOT CMAKE_CROSSCOMPILING AND NOT EXISTS "${stub}")
    message(FATAL_ERROR "The launcher stub ${stub} does not exist: build the Windows side first "
                        "('make' does), or point ONEFILE_STUB at a stub.")
  endif()
  set(manifest "${CMAKE_SOURCE_DIR}/resources/app.manifest")
  set_source_files_properties(tools/executable/builtin_stub.S TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_DEFINITIONS "ONEFILE_STUB_FILE=\"${stub}\";ONEFILE_MANIFEST_FILE=\"${manifest}\""
    OBJECT_DEPENDS "${stub};${manifest}")
endfunction()
