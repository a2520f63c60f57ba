# Benchmark programs: a main module that returns at once, and the two-process floor.
add_library(null_app SHARED bench/null_app.cpp)
set_target_properties(null_app PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
target_link_options(null_app PRIVATE -static -s)

add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/bench/two_process_res.o"
  COMMAND ${CMAKE_RC_COMPILER} -I "${CMAKE_SOURCE_DIR}/resources" -O coff
          -i "${CMAKE_SOURCE_DIR}/bench/two_process.rc" -o "${CMAKE_BINARY_DIR}/bench/two_process_res.o"
  DEPENDS bench/two_process.rc resources/app.manifest)
add_executable(two_process bench/two_process.cpp "${CMAKE_BINARY_DIR}/bench/two_process_res.o")
set_target_properties(two_process PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
target_link_options(two_process PRIVATE ${ONEFILE_EXE_LINK_FLAGS} -s)
