# `make install PREFIX=DIR` (cmake --install of this host build): the two builders and a
# CMake package that finds them,
#   DIR/bin/onefile-pack             the Linux builder (it carries the launcher stub)
#   DIR/bin/onefile-pack.exe         the Windows builder, from the Windows build
#   DIR/lib/cmake/onefile/           onefileConfig.cmake and its version file,
#                                    OnefileLauncher.cmake, mingw-w64.cmake (the toolchain)
# so that a project anywhere gets add_onefile_executable() from find_package(onefile).
# No installed file names a path: the package finds the programs relative to itself, and
# the folder may be moved after installing.

include(CMakePackageConfigHelpers)

set(ONEFILE_WINDOWS_PACK "${CMAKE_SOURCE_DIR}/build/bin/onefile-pack.exe" CACHE FILEPATH
    "The Windows builder to install (made by the Windows build)")
set(onefile_package_dir lib/cmake/onefile)

install(TARGETS onefile-pack RUNTIME DESTINATION bin)
install(PROGRAMS "${ONEFILE_WINDOWS_PACK}" DESTINATION bin)

# The package is the same for every architecture of the project that uses it: onefile-pack
# runs on the build machine, and what it writes is always an x86-64 Windows program.
write_basic_package_version_file("${CMAKE_BINARY_DIR}/onefileConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
  cmake/onefileConfig.cmake
  "${CMAKE_BINARY_DIR}/onefileConfigVersion.cmake"
  cmake/OnefileLauncher.cmake
  cmake/mingw-w64.cmake
  DESTINATION "${onefile_package_dir}")
