# find_package(onefile): add_onefile_executable() (OnefileLauncher.cmake, beside this file)
# with ONEFILE_PACK set to the onefile-pack installed with it, DIR/bin/onefile-pack for a
# package in DIR/lib/cmake/onefile. mingw-w64.cmake, also beside this file, is a toolchain
# file for projects that cross-build their DLL too.
#
# Every path is taken from where this file lies now, so the installed folder may be moved.

get_filename_component(_onefile_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(_onefile_pack "${_onefile_prefix}/bin/onefile-pack")

# ONEFILE_PACK is a cache variable, so a build folder keeps it. Ours is renewed on every
# configure (a package moved since then lies elsewhere now); one the user set is kept.
if(NOT ONEFILE_PACK OR ONEFILE_PACK STREQUAL _ONEFILE_PACK_FROM_PACKAGE)
  if(NOT EXISTS "${_onefile_pack}")
    set(onefile_FOUND FALSE)
    set(onefile_NOT_FOUND_MESSAGE
        "the package in ${CMAKE_CURRENT_LIST_DIR} lacks its ${_onefile_pack}: install onefile "
        "again ('make install PREFIX=<dir>' in its checkout).")
    unset(_onefile_pack)
    unset(_onefile_prefix)
    return()
  endif()
  set(ONEFILE_PACK "${_onefile_pack}" CACHE FILEPATH
      "onefile-pack, the program that builds onefile executables" FORCE)
  set(_ONEFILE_PACK_FROM_PACKAGE "${_onefile_pack}" CACHE INTERNAL
      "The ONEFILE_PACK that the onefile package chose")
endif()

# Read by OnefileLauncher.cmake, for its advice in messages.
set(_onefile_package_dir "${CMAKE_CURRENT_LIST_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/OnefileLauncher.cmake")
unset(_onefile_package_dir)
unset(_onefile_pack)
unset(_onefile_prefix)
