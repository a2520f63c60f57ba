# add_onefile_executable(): packs a Windows main DLL (and, optionally, a folder of data
# files) into one self-unpacking executable with onefile-pack.
#
# Get it from onefile's installed package (make install PREFIX=DIR in the checkout, then
# configure with -DCMAKE_PREFIX_PATH=DIR), or include this file from the checkout. A project
# that cross-builds its DLL too also needs the toolchain file, DIR/lib/cmake/onefile/ or
# <onefile>/cmake/mingw-w64.cmake:
#
#   find_package(onefile REQUIRED)   # or include(<onefile>/cmake/OnefileLauncher.cmake)
#   add_onefile_executable(<target>
#     MAIN <dll target or file>      # the module that exports run_code; or, instead:
#     RUN <program>                  # run mode: an existing program of DIRECTORY (a path
#                                    # relative to it) that each run starts; or, instead:
#     BLOCK <file>                   # a finished payload block (onefile-pack pack), as it is
#     [ARGS <arg>...]                # run mode: arguments stored for the program
#     [ENV <NAME=VALUE>...]          # run mode: variables set for the program
#     [PREPEND_PATH <folder>...]     # run mode: folders of DIRECTORY put in front of PATH
#     [WORKDIR inherit|program]      # run mode: the program's working directory
#     [DIRECTORY <dir>]              # every file under it is packed, by relative path
#     [EXCLUDE <pattern>...]         # what to leave out of DIRECTORY, as .gitignore does
#     [COMPANY <text>] [PRODUCT <text>] [VERSION <A.B.C.D>] [DESCRIPTION <text>]
#     [COPYRIGHT <text>] [FILE_VERSION <A.B.C.D>] [PRODUCT_VERSION <A.B.C.D>]
#     [EXECUTION_LEVEL asInvoker|highestAvailable|requireAdministrator]
#     [MANIFEST <file>]              # an application manifest instead of the built-in one
#     [ICON <file.ico>]              # the program's icon
#     [UNPACK_TEMPLATE <template>]   # where runs unpack; one naming no per-run value is a
#                                    # cache (for example {CACHE_DIR}\{COMPANY}\{PRODUCT})
#     [APP_ID <id>]                  # a cache's application id
#     [UNPACK_ROOT_ENV <name>]       # a variable that, set at run time, moves the unpack root
#     [OUTPUT_NAME <name or path>]   # default <target>; ".exe" is added when missing
#     [LEVEL <1..22>]                # zstd level (onefile-pack's default when omitted)
#     [WINDOW_LOG <10..27>]          # a zstd window of 2^N bytes
#     [CHECKSUM | NO_CHECKSUM]       # a content checksum in the frame (the default) or none
#     [STUB <file>]                  # another launcher stub to write the executable from
#     [QUIET]                        # onefile-pack prints nothing but errors
#     [WINDOWED | CONSOLE])          # a windowed (GUI) program, which never opens a console
#                                    # window, or a console one (onefile-pack's default)
#
# <target> is a custom target, built by default, whose output is <target>.exe in the
# current binary folder (a relative OUTPUT_NAME is relative to that folder too). The full
# path is in the target's ONEFILE_EXECUTABLE property.
#
# Cache variable:
#   ONEFILE_PACK  the onefile-pack program (default: the package's bin/onefile-pack; from
#                 the checkout, ../build/bin/onefile-pack beside this file, else onefile-pack
#                 on the PATH); it carries the launcher and runs no other program, so no
#                 Windows toolchain is needed for the packing itself

include_guard(GLOBAL)

if(CMAKE_VERSION VERSION_LESS 3.18)
  message(FATAL_ERROR "OnefileLauncher.cmake needs CMake 3.18 or newer; this is ${CMAKE_VERSION}.")
endif()

get_filename_component(_onefile_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# onefile-pack runs on the build machine, so a toolchain file's root path must not
# redirect the search into the Windows sysroot. (The installed package has set
# ONEFILE_PACK already, which ends the search before it starts.)
find_program(ONEFILE_PACK NAMES onefile-pack HINTS "${_onefile_root}/build/bin" NO_CMAKE_FIND_ROOT_PATH
             DOC "onefile-pack, the program that builds onefile executables")
# What the messages advise depends on where this file lies: in the installed package
# (onefileConfig.cmake, which includes it, names that folder) or in the checkout.
if(DEFINED _onefile_package_dir)
  set_property(GLOBAL PROPERTY ONEFILE_TOOLCHAIN_FILE "${_onefile_package_dir}/mingw-w64.cmake")
  set_property(GLOBAL PROPERTY ONEFILE_PACK_ADVICE
               "Install onefile again ('make install PREFIX=<dir>' in its checkout)")
else()
  set_property(GLOBAL PROPERTY ONEFILE_TOOLCHAIN_FILE "${_onefile_root}/cmake/mingw-w64.cmake")
  set_property(GLOBAL PROPERTY ONEFILE_PACK_ADVICE
               "Build it (run 'make' in ${_onefile_root}, which makes ${_onefile_root}/build/bin/onefile-pack)")
endif()
unset(_onefile_root)

# Writes `content` to `file` only when it differs, so that the file's time stamp moves
# exactly when the content changes and can serve as a dependency.
function(_onefile_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()

# `value` as one command argument that reaches the program exactly: a ';' would split it
# and a '\\' at its end would escape the separator after it, so both go in as generator
# expressions.
function(_onefile_exact out value)
  string(REPLACE ";" "$<SEMICOLON>" value "${value}")
  string(REGEX REPLACE "\\\\$" "$<1:\\\\>" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(add_onefile_executable target)
  set(keywords MAIN DIRECTORY COMPANY PRODUCT VERSION DESCRIPTION ICON OUTPUT_NAME LEVEL UNPACK_TEMPLATE
               RUN WORKDIR BLOCK STUB WINDOW_LOG APP_ID UNPACK_ROOT_ENV COPYRIGHT FILE_VERSION PRODUCT_VERSION
               EXECUTION_LEVEL MANIFEST)
  set(list_keywords ARGS ENV PREPEND_PATH EXCLUDE)
  set(flag_keywords WINDOWED CONSOLE CHECKSUM NO_CHECKSUM QUIET)
  # PARSE_ARGV keeps empty strings and quoted arguments as they were written, and a ';'
  # inside one (as "\;" in the lists of ARGS and ENV).
  cmake_parse_arguments(PARSE_ARGV 1 arg "${flag_keywords}" "${keywords}" "${list_keywords}")
  set(where "add_onefile_executable(${target})")
  string(REPLACE ";" " " keyword_text "${keywords};${list_keywords};${flag_keywords}")
  if(arg_UNPARSED_ARGUMENTS)
    string(REPLACE ";" " " unknown "${arg_UNPARSED_ARGUMENTS}")
    message(FATAL_ERROR "${where}: unknown argument(s): ${unknown}\n"
                        "The keywords are: ${keyword_text}.")
  endif()
  if(arg_KEYWORDS_MISSING_VALUES)
    string(REPLACE ";" ", " missing "${arg_KEYWORDS_MISSING_VALUES}")
    message(FATAL_ERROR "${where}: ${missing} needs a value.")
  endif()
  if(arg_WINDOWED AND arg_CONSOLE)
    message(FATAL_ERROR "${where}: WINDOWED and CONSOLE exclude each other: give one of them, or neither.")
  endif()
  if(arg_CHECKSUM AND arg_NO_CHECKSUM)
    message(FATAL_ERROR "${where}: CHECKSUM and NO_CHECKSUM exclude each other: give one of them, or neither.")
  endif()
  set(starts "")
  foreach(keyword MAIN RUN BLOCK)
    if(DEFINED arg_${keyword})
      list(APPEND starts ${keyword})
    endif()
  endforeach()
  list(LENGTH starts start_count)
  if(start_count GREATER 1)
    string(REPLACE ";" ", " starts "${starts}")
    message(FATAL_ERROR "${where}: MAIN, RUN and BLOCK exclude each other: give one (given: ${starts}).")
  endif()
  if(start_count EQUAL 0)
    message(FATAL_ERROR "${where}: MAIN is required: the DLL target or file that exports run_code "
                        "(or RUN, a program of DIRECTORY to run, or BLOCK, a finished block).")
  endif()
  if(DEFINED arg_RUN AND NOT DEFINED arg_DIRECTORY)
    message(FATAL_ERROR "${where}: RUN needs DIRECTORY, the folder that holds the program.")
  endif()
  if(NOT DEFINED arg_RUN AND (DEFINED arg_WORKDIR OR DEFINED arg_ARGS OR DEFINED arg_ENV OR DEFINED arg_PREPEND_PATH))
    message(FATAL_ERROR "${where}: ARGS, ENV, PREPEND_PATH and WORKDIR go with RUN.")
  endif()

  # The tool is checked here, at configure time, because a missing one would otherwise
  # only show up as a build step that cannot run.
  get_property(toolchain GLOBAL PROPERTY ONEFILE_TOOLCHAIN_FILE)
  get_property(advice GLOBAL PROPERTY ONEFILE_PACK_ADVICE)
  if(NOT ONEFILE_PACK OR NOT EXISTS "${ONEFILE_PACK}" OR IS_DIRECTORY "${ONEFILE_PACK}")
    message(FATAL_ERROR "${where}: onefile-pack not found (ONEFILE_PACK is '${ONEFILE_PACK}').\n"
                        "${advice}, put it on the PATH, or configure with -DONEFILE_PACK=/path/to/onefile-pack.")
  endif()
  # The main module: a DLL target of this project, or a file; none in run mode.
  set(main_depends "")
  if(DEFINED arg_RUN)
  elseif(DEFINED arg_BLOCK)
    get_filename_component(main_file "${arg_BLOCK}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(generated "${main_file}" GENERATED)
    if(NOT EXISTS "${main_file}" AND NOT generated)
      message(FATAL_ERROR "${where}: BLOCK ${arg_BLOCK} is not an existing file (${main_file}).")
    endif()
    set(main_depends "${main_file}")
  elseif(TARGET "${arg_MAIN}")
    get_target_property(type "${arg_MAIN}" TYPE)
    if(NOT type MATCHES "^(SHARED|MODULE)_LIBRARY$")
      message(FATAL_ERROR "${where}: MAIN ${arg_MAIN} is a ${type} target; it must be a SHARED or "
                          "MODULE library (the DLL that exports run_code).")
    endif()
    if(NOT WIN32)
      message(FATAL_ERROR "${where}: MAIN ${arg_MAIN} is built for ${CMAKE_SYSTEM_NAME}, not Windows. "
                          "Configure with -DCMAKE_TOOLCHAIN_FILE=${toolchain}.")
    endif()
    set(main_file "$<TARGET_FILE:${arg_MAIN}>")
    get_target_property(imported "${arg_MAIN}" IMPORTED)
    if(imported)
      set(main_depends "${main_file}")
    else()
      # A target name in DEPENDS orders the DLL's build first and re-runs the packing
      # whenever the DLL is relinked.
      set(main_depends "${arg_MAIN}")
    endif()
  else()
    get_filename_component(main_file "${arg_MAIN}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(generated "${main_file}" GENERATED)
    if(NOT EXISTS "${main_file}" AND NOT generated)
      message(FATAL_ERROR "${where}: MAIN ${arg_MAIN} is neither a target nor an existing file "
                          "(${main_file}). If it is a DLL target, define it before this call.")
    endif()
    set(main_depends "${main_file}")
  endif()

  # The data files. They are listed now, at configure time, and each becomes a
  # dependency, so that editing one re-packs. CONFIGURE_DEPENDS makes every build
  # re-run this listing first and re-configure when files were added, removed or
  # renamed; that is what keeps the dependency list, and with it the package, complete.
  # (A depfile written by the packing step would notice additions and removals only
  # through folder time stamps, and would need its paths escaped for each generator.)
  # FOLLOW_SYMLINKS matches onefile-pack, which packs what links lead to.
  set(dir_args "")
  set(dir_files "")
  if(DEFINED arg_DIRECTORY)
    get_filename_component(dir "${arg_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR "${where}: DIRECTORY ${arg_DIRECTORY} is not a folder (${dir}).")
    endif()
    # The folder's own name is matched literally, even when it holds [ ] * or ?.
    string(REGEX REPLACE "([][*?])" "[\\1]" pattern "${dir}")
    file(GLOB_RECURSE globbed FOLLOW_SYMLINKS LIST_DIRECTORIES false CONFIGURE_DEPENDS "${pattern}/*")
    # A ';' in a file name splits that path into pieces of the list; every real path
    # starts with the folder, so a piece that does not continues the one before. Neither
    # generator takes a ';' in a dependency (make reads it as the start of a recipe), so
    # such a file is depended on through a link of a plain name to it (both generators
    # take the time of what a link leads to). A path that does not exist (a broken link)
    # is no dependency: the build then runs onefile-pack, which names it, instead of the
    # generator saying "missing and no known rule".
    set(links "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/onefile/${target}.links")
    file(REMOVE_RECURSE "${links}")
    set(path "")
    foreach(piece IN LISTS globbed ITEMS "${dir}/")
      string(FIND "${piece}" "${dir}/" at)
      if(NOT at EQUAL 0)
        string(APPEND path "\;${piece}")
        continue()
      endif()
      if(NOT path STREQUAL "")
        string(REPLACE "\;" ";" real "${path}")
        if(NOT EXISTS "${real}")
        elseif(real MATCHES ";")
          string(MD5 name "${real}")
          file(MAKE_DIRECTORY "${links}")
          file(CREATE_LINK "${real}" "${links}/${name}" SYMBOLIC)
          list(APPEND dir_files "${links}/${name}")
        else()
          list(APPEND dir_files "${real}")
        endif()
      endif()
      set(path "${piece}")
    endforeach()
    set(dir_args --dir "${dir}")
  endif()

  # The input files given by keyword: each must be a file, becomes a dependency of the
  # build, and is passed on as its option.
  set(file_args "")
  foreach(keyword ICON STUB MANIFEST)
    string(TOLOWER "${keyword}" option)
    set(${option}_file "")
    if(DEFINED arg_${keyword})
      get_filename_component(${option}_file "${arg_${keyword}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      if(NOT EXISTS "${${option}_file}" OR IS_DIRECTORY "${${option}_file}")
        message(FATAL_ERROR "${where}: ${keyword} ${arg_${keyword}} is not a file (${${option}_file}).")
      endif()
      list(APPEND file_args "--${option}" "${${option}_file}")
    endif()
  endforeach()

  if(DEFINED arg_OUTPUT_NAME)
    set(output "${arg_OUTPUT_NAME}")
  else()
    set(output "${target}")
  endif()
  if(NOT output MATCHES "\\.[Ee][Xx][Ee]$")
    string(APPEND output ".exe")
  endif()
  get_filename_component(output "${output}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(output_dir "${output}" DIRECTORY)

  # A template is a Windows path, but CMake reads '\' in a quoted or unquoted argument as
  # an escape ("{TEMP}\app" is an error, "{TEMP}\new" holds a line break), so '/' may
  # stand for it, as in CMake's own paths. onefile-pack refuses '/' in a template: no
  # meaning is lost.
  if(DEFINED arg_UNPACK_TEMPLATE)
    string(REPLACE "/" "\\" arg_UNPACK_TEMPLATE "${arg_UNPACK_TEMPLATE}")
  endif()

  # Values are passed on unchecked: onefile-pack checks them and says what is wrong, so
  # the rules live in one place. A ';' in a text would split it into two arguments; as
  # $<SEMICOLON> it stays one.
  set(option_args "")
  foreach(keyword COMPANY PRODUCT VERSION DESCRIPTION LEVEL UNPACK_TEMPLATE WINDOW_LOG APP_ID UNPACK_ROOT_ENV
                  COPYRIGHT FILE_VERSION PRODUCT_VERSION EXECUTION_LEVEL)
    if(DEFINED arg_${keyword})
      string(TOLOWER "${keyword}" option)
      string(REPLACE "_" "-" option "${option}")
      _onefile_exact(value "${arg_${keyword}}")
      list(APPEND option_args "--${option}" "${value}")
    endif()
  endforeach()
  foreach(keyword CHECKSUM NO_CHECKSUM QUIET)
    if(arg_${keyword})
      string(TOLOWER "${keyword}" option)
      string(REPLACE "_" "-" option "${option}")
      list(APPEND option_args "--${option}")
    endif()
  endforeach()

  # The values of the repeatable keywords from the function's own arguments, exactly as
  # written: cmake_parse_arguments' lists would join a value that ends in '\\' with the
  # next one. Each becomes one argument "--option=VALUE", which keeps a value that starts
  # with '-' or is empty whole.
  set(repeated_args "")
  set(current "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 1 ${last})
    set(value "${ARGV${i}}")
    if(value IN_LIST keywords OR value IN_LIST list_keywords OR value IN_LIST flag_keywords)
      set(current "")
      if(value STREQUAL "ARGS")
        set(current "--arg")
      elseif(value STREQUAL "ENV")
        set(current "--env")
      elseif(value STREQUAL "PREPEND_PATH")
        set(current "--prepend-path")
      elseif(value STREQUAL "EXCLUDE")
        set(current "--exclude")
      endif()
    elseif(NOT current STREQUAL "")
      _onefile_exact(value "${value}")
      list(APPEND repeated_args "${current}=${value}")
    endif()
  endforeach()

  if(DEFINED arg_RUN)
    _onefile_exact(run_program "${arg_RUN}")
    set(main_args --run "${run_program}")
    if(DEFINED arg_WORKDIR)
      _onefile_exact(workdir "${arg_WORKDIR}")
      list(APPEND main_args --workdir "${workdir}")
    endif()
  elseif(DEFINED arg_BLOCK)
    set(main_args --block "${main_file}")
  else()
    set(main_args --main "${main_file}")
  endif()
  list(APPEND main_args ${repeated_args})

  if(arg_WINDOWED)
    list(APPEND option_args --windowed)
  elseif(arg_CONSOLE)
    list(APPEND option_args --console)
  endif()

  set(command "${ONEFILE_PACK}" build ${main_args} ${dir_args} -o "${output}" ${file_args} ${option_args})

  # The command and the list of data files are also written to a file that changes only
  # when they do, and the packing depends on it. This re-packs when a data file was
  # removed (no remaining input is newer than the executable then), and when an option
  # changed under a Makefile generator (Ninja notices a changed command by itself, make
  # does not).
  set(inputs_file "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/onefile/${target}.inputs")
  string(REPLACE ";" "\n" inputs_text "${command};${dir_files}")
  _onefile_write_if_changed("${inputs_file}" "${inputs_text}\n")

  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
    COMMAND ${command}
    DEPENDS ${main_depends} ${dir_files} ${icon_file} ${stub_file} ${manifest_file} "${inputs_file}" "${ONEFILE_PACK}"
    COMMENT "Packing ${output}"
    VERBATIM)
  add_custom_target("${target}" ALL DEPENDS "${output}")
  set_target_properties("${target}" PROPERTIES ONEFILE_EXECUTABLE "${output}")
endfunction()
