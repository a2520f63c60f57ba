# Benchmark programs: a main module that returns at once, one that starts instances of its
# own executable, the two-process floor (also the do-nothing starter) and a program that
# returns at once (real programs run in run mode, through the builder's own module).
foreach(module null_app instances_app)
  add_library(${module} SHARED bench/${module}.cpp)
  set_target_properties(${module} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
  target_link_options(${module} PRIVATE -static -s)
endforeach()

add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/bench/two_process_res.o"
  COMMAND ${CMAKE_RC_COMPILER} -I "${CMAKE_SOURCE_DIR}/resources" -O coff
          -i "${CMAKE_SOURCE_DIR}/bench/two_process.rc" -o "${CMAKE_BINARY_DIR}/bench/two_process_res.o"
  DEPENDS bench/two_process.rc resources/app.manifest)
add_executable(two_process bench/two_process.cpp "${CMAKE_BINARY_DIR}/bench/two_process_res.o")
set_target_properties(two_process PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
target_link_options(two_process PRIVATE ${ONEFILE_EXE_LINK_FLAGS} -s)

add_executable(exit_at_once bench/exit_at_once.cpp)
set_target_properties(exit_at_once PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
target_link_options(exit_at_once PRIVATE -municode -mconsole -static -s)
