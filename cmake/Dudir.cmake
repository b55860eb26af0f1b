# Shared settings for every target of the project.

if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  endif()
endif()

add_library(dudir_options INTERFACE)
target_compile_options(dudir_options INTERFACE -Wall -Wextra)
target_include_directories(dudir_options INTERFACE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
target_link_options(dudir_options INTERFACE -Wl,--build-id=sha1)
if(DUDIR_WERROR)
  target_compile_options(dudir_options INTERFACE -Werror)
endif()
if(DUDIR_SANITIZE)
  # Each program (not library) gets the one list of leak-check suppressions.
  target_sources(dudir_options INTERFACE
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${PROJECT_SOURCE_DIR}/cmake/lsan_suppressions.cpp>")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(DUDIR_TSAN)
  # Each program (not library) gets the one list of ThreadSanitizer suppressions.
  target_sources(dudir_options INTERFACE
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${PROJECT_SOURCE_DIR}/cmake/tsan_suppressions.cpp>")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(DUDIR_LINE_TABLES_ONLY)
  add_compile_options(-g1)
endif()
# Frame pointers everywhere: the crash reporter's frame-pointer walker relies on them.
add_compile_options(-fno-omit-frame-pointer)
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/generated")

# dudir_library(NAME SOURCES... [LIBS ...])
# One static library per folder; headers are included by their path from the repository root.
# With DUDIR_UNITY the library compiles as a few unity files, each of several of its sources: their
# shared headers are parsed once per unity file instead of once per source. For trees that are built
# once and thrown away (./test's sanitizer and fuzz trees): a change to one source recompiles its
# whole unity file. The sources listed in cmake/unity_skip.txt (file-local names that clash with
# another source's) compile on their own.
option(DUDIR_UNITY "Libraries compile as unity builds" OFF)
function(dudir_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC dudir_options ${ARG_LIBS})
  if(DUDIR_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
    file(STRINGS "${PROJECT_SOURCE_DIR}/cmake/unity_skip.txt" skip REGEX "^[^#]")
    foreach(src ${ARG_SOURCES})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE path)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${path}")
      if(rel IN_LIST skip)
        set_source_files_properties("${path}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()
if(DUDIR_UNITY)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/cmake/unity_skip.txt")
endif()

# dudir_unoptimised(TARGET): the target's own sources compile without optimisation. Test code gains
# nothing from it and, with the GoogleTest macros, compiles about twice as fast at -O0; the libraries
# under test keep the build type's flags.
function(dudir_unoptimised target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O0>)
endfunction()

# dudir_test_sanitizers(TARGET): in the sanitizer build, test code keeps AddressSanitizer but not the
# undefined-behaviour checks, which make the GoogleTest macros compile about half again as slowly; the
# libraries under test, where those checks are aimed, keep both.
function(dudir_test_sanitizers target)
  if(DUDIR_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# The test programs are linked by lld where it is installed: there are many of them, each pulling in
# large static libraries, and lld links them in less than half the time of the default linker.
# (The application and the helper programs the crash tests take apart keep the default linker.)
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld DUDIR_HAVE_LLD)

if(DUDIR_SANITIZE)
  set(DUDIR_SKIP_LABELS "no-asan" CACHE STRING "Test programs with one of these labels are not built")
else()
  set(DUDIR_SKIP_LABELS "" CACHE STRING "Test programs with one of these labels are not built")
endif()

# dudir_test(NAME SOURCES... [LIBS ...] [LABELS ...] [TIMEOUT seconds])
# A GoogleTest program registered with CTest. Every test gets a fresh DUDIR_HOME from the fixture main.
function(dudir_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE dudir_options dudir_testmain ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  dudir_unoptimised(${name})
  dudir_test_sanitizers(${name})
  if(DUDIR_HAVE_LLD)
    target_link_options(${name} PRIVATE -fuse-ld=lld)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # DUDIR_SOURCE_DIR, DUDIR_BINARY_DIR and DUDIR_BUNDLE are set by the shared test main.
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    # The test discovery flattens a list of labels into separate property words, so several labels
    # travel as one, joined by commas: ctest's -L and -LE take regular expressions, and "-LE no-asan"
    # or "-L tsan" still find the word in "app,no-asan" or "sdk,tsan".
    string(REPLACE ";" "," labels "${ARG_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  # A program with a label of DUDIR_SKIP_LABELS (in the sanitizer build: no-asan, the programs that
  # cannot run there) is not built by default and registers no tests.
  foreach(label ${ARG_LABELS})
    if(label IN_LIST DUDIR_SKIP_LABELS)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  get_target_property(options ${name} COMPILE_OPTIONS)
  get_target_property(includes ${name} INCLUDE_DIRECTORIES)
  set_target_properties(${name} PROPERTIES DUDIR_PLAIN_OPTIONS "${options}" DUDIR_PLAIN_INCLUDES "${includes}")
  set_property(GLOBAL APPEND PROPERTY DUDIR_TEST_PROGRAMS ${name})
endfunction()

# Every test file parses the GoogleTest header (about three seconds of each compilation, a third to
# half of most). With DUDIR_TEST_PCH the test programs share one precompiled header of it (and of the
# standard headers most tests use), made once per build tree by the small program dudir_test_pch,
# which is compiled with the options every test program gets. GCC takes a precompiled header only
# from a compilation with the same code-generation options, so a program with options of its own,
# a program with C or assembly sources and a source file with options of its own parse the headers
# as before.
# (ccache caches these compilations once its sloppiness takes pch_defines and time_macros, which
# scripts/build.sh sets.)
option(DUDIR_TEST_PCH "Test programs share one precompiled GoogleTest header" ON)
function(dudir_share_test_header)
  get_property(programs GLOBAL PROPERTY DUDIR_TEST_PROGRAMS)
  if(NOT DUDIR_TEST_PCH OR NOT programs)
    return()
  endif()
  set(main "${PROJECT_BINARY_DIR}/generated/dudir_test_pch_main.cpp")
  file(CONFIGURE OUTPUT "${main}" CONTENT "int main() { return 0; }\n")
  add_executable(dudir_test_pch EXCLUDE_FROM_ALL "${main}")
  target_link_libraries(dudir_test_pch PRIVATE dudir_options GTest::gtest GTest::gmock Threads::Threads)
  dudir_unoptimised(dudir_test_pch)
  dudir_test_sanitizers(dudir_test_pch)
  # Some libraries' flags define _REENTRANT, which the system headers look at: every program that
  # shares the header is compiled with -pthread, which defines it too.
  target_compile_options(dudir_test_pch PRIVATE -pthread)
  target_precompile_headers(dudir_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory>
    <set> <sstream> <string> <thread> <vector>)
  get_target_property(pch_options dudir_test_pch COMPILE_OPTIONS)
  list(REMOVE_ITEM pch_options -pthread)
  set(shared 0)
  foreach(t ${programs})
    get_target_property(options ${t} COMPILE_OPTIONS)
    if(NOT "${options}" STREQUAL "${pch_options}")
      continue()
    endif()
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(compiled FALSE)
    set(other_language FALSE)
    foreach(src ${sources})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
      get_property(source_options SOURCE "${path}" DIRECTORY "${source_dir}" PROPERTY COMPILE_OPTIONS)
      if(path MATCHES "\\.(c|S|s)$")
        set(other_language TRUE)
      elseif(NOT path MATCHES "\\.cpp$" OR source_options)
        set_property(SOURCE "${path}" DIRECTORY "${source_dir}" PROPERTY SKIP_PRECOMPILE_HEADERS ON)
      else()
        set(compiled TRUE)
      endif()
    endforeach()
    # A program linking the objects of another tree (dudir_reuse_test_objects) compiles nothing.
    if(compiled AND NOT other_language)
      target_precompile_headers(${t} REUSE_FROM dudir_test_pch)
      target_compile_options(${t} PRIVATE -pthread)
      math(EXPR shared "${shared} + 1")
    endif()
  endforeach()
  list(LENGTH programs count)
  message(STATUS "Test programs sharing the precompiled GoogleTest header: ${shared} of ${count}")
endfunction()

# With DUDIR_TEST_OBJECTS_FROM naming a normal build tree that has been built (./test does so for
# the sanitizer tree), a test program whose sources compile the same in both trees links the object
# files of that tree instead of compiling them again: the libraries under test (and the shared test
# main) keep every sanitizer check of this tree, the test code itself is the unoptimised code of the
# normal build. A program keeps its own compilation when it has compile definitions (often paths
# into this tree), options or include folders of its own, sources other than .cpp files in its
# folder, per-source options, or a source that asks whether a sanitizer is on.
set(DUDIR_TEST_OBJECTS_FROM "" CACHE PATH "A built normal tree whose test objects the test programs link")
function(dudir_reuse_test_objects)
  if(NOT DUDIR_TEST_OBJECTS_FROM)
    return()
  endif()
  get_property(programs GLOBAL PROPERTY DUDIR_TEST_PROGRAMS)
  set(reused 0)
  foreach(t ${programs})
    get_target_property(definitions ${t} COMPILE_DEFINITIONS)
    get_target_property(options ${t} COMPILE_OPTIONS)
    get_target_property(includes ${t} INCLUDE_DIRECTORIES)
    get_target_property(plain_options ${t} DUDIR_PLAIN_OPTIONS)
    get_target_property(plain_includes ${t} DUDIR_PLAIN_INCLUDES)
    if(definitions OR NOT "${options}" STREQUAL "${plain_options}" OR NOT "${includes}" STREQUAL "${plain_includes}")
      continue()
    endif()
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(binary_dir ${t} BINARY_DIR)
    get_target_property(sources ${t} SOURCES)
    file(RELATIVE_PATH folder "${CMAKE_BINARY_DIR}" "${binary_dir}")
    set(objects "")
    set(plain TRUE)
    foreach(src ${sources})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
      file(RELATIVE_PATH rel "${source_dir}" "${path}")
      get_property(source_options SOURCE "${path}" DIRECTORY "${source_dir}" PROPERTY COMPILE_OPTIONS)
      get_property(source_definitions SOURCE "${path}" DIRECTORY "${source_dir}" PROPERTY COMPILE_DEFINITIONS)
      if(NOT rel MATCHES "\\.cpp$" OR rel MATCHES "^\\.\\." OR source_options OR source_definitions)
        set(plain FALSE)
        break()
      endif()
      file(READ "${path}" text)
      string(FIND "${text}" "__SANITIZE_" at)
      if(NOT at EQUAL -1)
        set(plain FALSE)
        break()
      endif()
      list(APPEND objects "${DUDIR_TEST_OBJECTS_FROM}/${folder}/CMakeFiles/${t}.dir/${rel}.o")
    endforeach()
    if(plain)
      set_target_properties(${t} PROPERTIES SOURCES "${objects}" LINKER_LANGUAGE CXX)
      math(EXPR reused "${reused} + 1")
    endif()
  endforeach()
  list(LENGTH programs count)
  message(STATUS "Test programs linking the test objects of ${DUDIR_TEST_OBJECTS_FROM}: ${reused} of ${count}")
endfunction()

# Adds every sub-folder that has a CMakeLists.txt, in name order.
function(dudir_add_subfolders)
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir "${child}" DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# dudir_soname(OUT LIBRARY): the name a shared library file gives itself (its SONAME, what linking
# against it would record), for a library the application opens when first needed instead of
# linking it.
function(dudir_soname out library)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${library}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_QUIET)
  string(REGEX MATCH "SONAME[ \t]+([^ \t\r\n]+)" found "${dump}")
  if(NOT rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "cannot read the SONAME of ${library} (with ${CMAKE_OBJDUMP})")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# dudir_sonames(TARGET PREFIX LIBRARIES...): for each library file, the compile definition
# PREFIX_<NAME>_SONAME="<soname>" on TARGET (NAME: the file's name without "lib" and ".so", in
# capitals, "-" as "_"), e.g. DUDIR_AVFORMAT_SONAME="libavformat.so.59".
function(dudir_sonames target prefix)
  foreach(library ${ARGN})
    dudir_soname(soname "${library}")
    get_filename_component(name "${library}" NAME_WE)
    string(REGEX REPLACE "^lib" "" name "${name}")
    string(TOUPPER "${name}" name)
    string(REPLACE "-" "_" name "${name}")
    target_compile_definitions(${target} PRIVATE "${prefix}_${name}_SONAME=\"${soname}\"")
  endforeach()
endfunction()
