# libzstd from Debian's source package, built by us as static libraries.
#   zstd_decompress: common + decompression only (what the launcher may link)
#   zstd_full:       common + compression + decompression (the builder's side, and tests)
# The source tree is fetched by scripts/fetch-zstd-source.sh.
set(ZSTD_SOURCE_DIR "" CACHE PATH "Unpacked Debian source of libzstd 1.5.4")
if(NOT EXISTS "${ZSTD_SOURCE_DIR}/lib/zstd.h")
  message(FATAL_ERROR "ZSTD_SOURCE_DIR does not hold libzstd's source: '${ZSTD_SOURCE_DIR}'")
endif()

set(zstd_lib "${ZSTD_SOURCE_DIR}/lib")
file(GLOB zstd_common_sources "${zstd_lib}/common/*.c")
file(GLOB zstd_decompress_sources "${zstd_lib}/decompress/*.c")
file(GLOB zstd_compress_sources "${zstd_lib}/compress/*.c")
list(SORT zstd_common_sources)
list(SORT zstd_decompress_sources)
list(SORT zstd_compress_sources)

function(onefile_zstd_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} SYSTEM PUBLIC "${zstd_lib}")
  # The x86-64 assembly Huffman decoder is only wired up for ELF and Mach-O; the
  # C path with run-time BMI2 dispatch is what runs on Windows.
  target_compile_definitions(${name} PRIVATE ZSTD_DISABLE_ASM XXH_NAMESPACE=ZSTD_)
  target_compile_options(${name} PRIVATE -O3 -w)
endfunction()

onefile_zstd_library(zstd_decompress ${zstd_common_sources} ${zstd_decompress_sources})
# On the target, only tests link the compression side (to make payloads of their own).
onefile_zstd_library(zstd_full ${zstd_common_sources} ${zstd_decompress_sources} ${zstd_compress_sources})
if(NOT CMAKE_CROSSCOMPILING)
  find_package(Threads REQUIRED)
  target_compile_definitions(zstd_full PRIVATE ZSTD_MULTITHREAD)
  target_link_libraries(zstd_full PUBLIC Threads::Threads)
endif()
