# libzstd, on each side from Debian:
#   Windows side: built here from Debian's source package (scripts/fetch-zstd-source.sh
#     fetches it), with cmake/zstd-windows-asm.patch applied to a copy, as static libraries:
#       zstd_decompress: common + decompression only (what the launcher may link)
#       zstd_full:       common + compression + decompression (tests, and Windows tools)
#   host side: zstd_full is Debian's libzstd-dev, so that the builder, which decodes
#     executables that may come from anyone, runs on the library apt keeps current.
#     It links the shared libzstd.so.1: Debian's static libzstd.a is built without
#     multi-threading, and blocks are written in the multi-threaded format (its bytes do
#     not depend on the worker count; the single-threaded format's differ). The builder
#     still needs nothing beyond what every Debian system has: dpkg itself depends on
#     libzstd1, as it does on libc.
# On both, zstd_full gives what links it ONEFILE_LIBZSTD_ORIGIN: which Debian package and
# revision the library is built from, for onefile-pack --version.
#
# Blocks must stay byte-identical across builds, so both sides hold to upstream 1.5.4;
# Debian's revisions of it patch the decoder only.
set(onefile_zstd_upstream 1.5.4)

if(CMAKE_CROSSCOMPILING)
  set(ZSTD_SOURCE_DIR "" CACHE PATH "Unpacked Debian source of libzstd ${onefile_zstd_upstream}")
  if(NOT EXISTS "${ZSTD_SOURCE_DIR}/lib/zstd.h")
    message(FATAL_ERROR "ZSTD_SOURCE_DIR does not hold libzstd's source: '${ZSTD_SOURCE_DIR}'")
  endif()
  # The revision is the first line of debian/changelog: "libzstd (VERSION) suite; ...".
  file(STRINGS "${ZSTD_SOURCE_DIR}/debian/changelog" zstd_changelog_head LIMIT_COUNT 1)
  if(NOT zstd_changelog_head MATCHES "^libzstd \\((${onefile_zstd_upstream}[^)]*)\\)")
    message(FATAL_ERROR "${ZSTD_SOURCE_DIR} is not Debian's libzstd ${onefile_zstd_upstream}: "
                        "debian/changelog starts with '${zstd_changelog_head}'")
  endif()
  set(ONEFILE_ZSTD_SOURCE_REVISION "${CMAKE_MATCH_1}")
  message(STATUS "libzstd: Debian source package revision ${ONEFILE_ZSTD_SOURCE_REVISION}")

  # The decoder's x86-64 assembly Huffman loops run on Windows too, through
  # cmake/zstd-windows-asm.patch. It is applied to a copy of lib/ in the build tree (the
  # unpacked source stays as Debian ships it), made anew when the source or the patch
  # changes. A revision that the patch does not fit as a whole is built as it is, with a
  # warning: without the patch the loops stay off on Windows, and half of it would call
  # them the wrong way.
  set(zstd_patch "${CMAKE_SOURCE_DIR}/cmake/zstd-windows-asm.patch")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zstd_patch}")
  file(SHA256 "${zstd_patch}" zstd_patch_hash)
  set(zstd_copy "${CMAKE_BINARY_DIR}/zstd-patched")
  set(zstd_copy_stamp "${ZSTD_SOURCE_DIR} ${ONEFILE_ZSTD_SOURCE_REVISION} ${zstd_patch_hash}")
  set(zstd_copy_made "")
  if(EXISTS "${zstd_copy}/stamp")
    file(READ "${zstd_copy}/stamp" zstd_copy_made)
  endif()
  if(NOT zstd_copy_made STREQUAL zstd_copy_stamp)
    file(REMOVE_RECURSE "${zstd_copy}")
    file(COPY "${ZSTD_SOURCE_DIR}/lib" DESTINATION "${zstd_copy}")
    find_program(ONEFILE_PATCH patch REQUIRED)
    foreach(zstd_patch_pass --dry-run "")
      execute_process(COMMAND "${ONEFILE_PATCH}" -p1 --forward --batch --silent ${zstd_patch_pass} -i "${zstd_patch}"
                      WORKING_DIRECTORY "${zstd_copy}" RESULT_VARIABLE zstd_patch_status
                      OUTPUT_VARIABLE zstd_patch_output ERROR_VARIABLE zstd_patch_output)
      if(NOT zstd_patch_status EQUAL 0)
        file(REMOVE_RECURSE "${zstd_copy}")
        file(COPY "${ZSTD_SOURCE_DIR}/lib" DESTINATION "${zstd_copy}")
        file(WRITE "${zstd_copy}/unpatched" "${zstd_patch_output}")
        break()
      endif()
    endforeach()
    file(WRITE "${zstd_copy}/stamp" "${zstd_copy_stamp}")
  endif()
  if(EXISTS "${zstd_copy}/unpatched")
    file(READ "${zstd_copy}/unpatched" zstd_patch_output)
    message(WARNING "cmake/zstd-windows-asm.patch does not fit libzstd ${ONEFILE_ZSTD_SOURCE_REVISION}; "
                    "its decoder is built without the assembly Huffman loops:\n${zstd_patch_output}")
  endif()

  enable_language(ASM)
  set(zstd_lib "${zstd_copy}/lib")
  file(GLOB zstd_common_sources "${zstd_lib}/common/*.c")
  file(GLOB zstd_decompress_sources "${zstd_lib}/decompress/*.c" "${zstd_lib}/decompress/*.S")
  file(GLOB zstd_compress_sources "${zstd_lib}/compress/*.c")
  list(SORT zstd_common_sources)
  list(SORT zstd_decompress_sources)
  list(SORT zstd_compress_sources)

  function(onefile_zstd_library name)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} SYSTEM PUBLIC "${zstd_lib}")
    # The assembly Huffman loops are chosen at run time, on processors with BMI2, as on
    # Linux. The revision is on the command line so that another revision always
    # compiles anew: unpacking one keeps the source archive's file times, which may be
    # older than objects already built (the copy keeps them too).
    target_compile_definitions(${name} PRIVATE XXH_NAMESPACE=ZSTD_
                               ONEFILE_ZSTD_SOURCE_REVISION="${ONEFILE_ZSTD_SOURCE_REVISION}")
    target_compile_options(${name} PRIVATE -O3 -w)
  endfunction()

  onefile_zstd_library(zstd_decompress ${zstd_common_sources} ${zstd_decompress_sources})
  # The launcher turns every decoder failure into its own fixed message: libzstd's words
  # for them need not travel in every executable.
  target_compile_definitions(zstd_decompress PRIVATE ZSTD_STRIP_ERROR_STRINGS)
  # -O2 rather than libzstd's -O3: its hot loops are inlined by hand, and the decoder the
  # stub carries decodes as fast at -O2 (measured on 200 MB of mixed binaries) while it is
  # 36 KB smaller, room the stub needs.
  target_compile_options(zstd_decompress PRIVATE -O2)
  # Only tests link the compression side (to make payloads of their own).
  onefile_zstd_library(zstd_full ${zstd_common_sources} ${zstd_decompress_sources} ${zstd_compress_sources})
  target_compile_definitions(zstd_full INTERFACE
                             ONEFILE_LIBZSTD_ORIGIN="Debian source package libzstd ${ONEFILE_ZSTD_SOURCE_REVISION}")
else()
  # Only Debian's own, from the architecture's library folder: the package that owns it
  # is what --version names.
  find_path(ONEFILE_ZSTD_INCLUDE_DIR zstd.h PATHS /usr/include NO_DEFAULT_PATH)
  find_library(ONEFILE_ZSTD_LIBRARY libzstd.so PATHS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}" NO_DEFAULT_PATH)
  if(NOT ONEFILE_ZSTD_INCLUDE_DIR OR NOT ONEFILE_ZSTD_LIBRARY)
    message(FATAL_ERROR "onefile-pack needs Debian's libzstd-dev (scripts/install-deps.sh installs it)")
  endif()
  file(STRINGS "${ONEFILE_ZSTD_INCLUDE_DIR}/zstd.h" zstd_version_lines REGEX "^#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) ")
  string(REGEX REPLACE "[^;]*ZSTD_VERSION_[A-Z]+ +([0-9]+)[^;]*" "\\1" zstd_version_parts "${zstd_version_lines}")
  string(REPLACE ";" "." zstd_header_version "${zstd_version_parts}")
  if(NOT zstd_header_version STREQUAL onefile_zstd_upstream)
    message(FATAL_ERROR "libzstd-dev holds libzstd ${zstd_header_version}; onefile-pack is built on "
                        "${onefile_zstd_upstream} only, whose blocks it must keep writing byte for byte")
  endif()
  # Configuring runs on every `make`, so this follows apt's upgrades of the package.
  execute_process(COMMAND dpkg-query -S "${ONEFILE_ZSTD_LIBRARY}" OUTPUT_VARIABLE zstd_owner
                  RESULT_VARIABLE zstd_owner_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE ": .*" "" zstd_package "${zstd_owner}")  # "libzstd-dev:amd64: /usr/lib/..."
  if(zstd_owner_status EQUAL 0)
    execute_process(COMMAND dpkg-query -W "-f=\${Version}" "${zstd_package}"
                    OUTPUT_VARIABLE zstd_package_version RESULT_VARIABLE zstd_owner_status ERROR_QUIET)
  endif()
  if(NOT zstd_owner_status EQUAL 0 OR NOT zstd_package_version)
    message(FATAL_ERROR "${ONEFILE_ZSTD_LIBRARY} belongs to no Debian package")
  endif()
  string(REGEX REPLACE ":.*" "" zstd_package "${zstd_package}")
  message(STATUS "libzstd: Debian package ${zstd_package} ${zstd_package_version}")

  add_library(zstd_full SHARED IMPORTED)
  set_target_properties(zstd_full PROPERTIES IMPORTED_LOCATION "${ONEFILE_ZSTD_LIBRARY}")
  target_include_directories(zstd_full SYSTEM INTERFACE "${ONEFILE_ZSTD_INCLUDE_DIR}")
  target_compile_definitions(zstd_full INTERFACE
                             ONEFILE_LIBZSTD_ORIGIN="Debian package ${zstd_package} ${zstd_package_version}")
endif()
