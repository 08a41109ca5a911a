# Build conventions shared by every folder.
#
#   zel_library(<name> [LINKS libs...] [TEST_LINKS libs...] [TEST_EXCLUDE files...])
#     A shared library from src/*.cpp with include/ as its public include directory.
#     Every tests/*_test.cpp joins the owner's test program, every fuzz/*_fuzz.cpp becomes a
#     libFuzzer target (fuzz builds only), every bench/*.cpp a benchmark program.
#
#   zel_add_test(<owner> <file> [LINKS libs...] [PROPERTIES props...])
#     Adds a test file of <owner>. Files of one owner that share the same LINKS and PROPERTIES
#     are compiled into one GoogleTest program: the first such group is <owner>_tests, any
#     other group (own links, or CTest properties such as RESOURCE_LOCK on a fixed port) is a
#     program of its own named <owner>_<stem of its first file>. Each test is run by CTest as
#     its own process, named <owner>.<Suite>.<Test> (a parameterised test by the name its
#     instantiation gives it, never by its printed parameter). With ZEL_TEST_PER_SUITE=ON (the CI
#     builds) each suite is one process instead, named <owner>.<Suite>, except the suites that
#     the folder names in ZEL_SEPARATE_SUITES before it adds its tests ("*": all of them):
#     tests that need a process of their own. Files of one program share one link: helpers of
#     a test file belong in an anonymous namespace. When adding a file with zel_add_test, list
#     it in TEST_EXCLUDE so that the folder's glob does not add it twice.
#     <owner>_all_tests builds every test program of the owner.
#
#   zel_program(<name> [LINKS libs...] [SOURCES files...])
#     A program from the given sources (default: every *.cpp in the folder).
#
#   zel_instrument_target()
#     The target `instrument`: every zel_program and every other program of sim/ (the tool
#     stand-ins), with the libraries they link; no test, fuzz target or benchmark. The run
#     command builds only this. Called once, after every folder has been added.
#
# Test programs reuse one precompiled header (GoogleTest, GoogleMock and the common standard
# headers). Sanitizer builds carry line tables only (-g1): enough for the stack traces of
# the sanitizer reports, at a fraction of the compile and link time of full debug info.
# fuzz_all builds every fuzz target and nothing else.
#
# ZEL_UNITY=ON (the CI builds) compiles the files of each test program in batches of
# ZEL_UNITY_BATCH (0: one batch per program): most of a test file's compile time is spent on
# the headers and the templates it shares with its neighbours. The files of one batch form one
# translation unit, so their anonymous-namespace helpers and using-directives must not clash:
# a file whose helpers share names with its neighbours' wraps its code in a namespace named
# after the file.
# A file that cannot join (a clash not worth renaming) is compiled on its own with
#   set_source_files_properties(tests/x_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# in its folder's CMakeLists.txt; ZEL_UNITY_SKIP names owners whose programs stay per file.

# ZEL_WERROR=ON (the CI builds): every warning is an error, so a new one fails the build. A
# developer's build keeps warnings as warnings, whatever compiler it uses.
option(ZEL_WERROR "Treat every compiler warning as an error" OFF)
if(ZEL_WERROR)
  add_compile_options(-Werror)
endif()

if(ZEL_SANITIZE OR ZEL_TSAN OR ZEL_FUZZ)
  foreach(lang C CXX)
    foreach(cfg DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${cfg}
        "${CMAKE_${lang}_FLAGS_${cfg}}")
    endforeach()
  endforeach()
endif()

# lld links the big test programs in a fraction of the time of the default linker (the link
# of every program and library is a large part of the build). ZEL_LLD=OFF keeps the default.
option(ZEL_LLD "Link with lld when the compiler can use it" ON)
if(ZEL_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ZEL_HAVE_LLD)
  if(ZEL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The program whose precompiled header every test program reuses. It is an executable so that
# the header is compiled with the same position-independence flags as the test programs.
function(zel_test_pch_target out)
  if(NOT TARGET zel_test_pch)
    set(stub ${CMAKE_BINARY_DIR}/zel_test_pch.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "int main() { return 0; }\n")
    endif()
    add_executable(zel_test_pch EXCLUDE_FROM_ALL ${stub})
    set_property(GLOBAL APPEND PROPERTY ZEL_NOT_INSTRUMENT zel_test_pch)
    target_link_libraries(zel_test_pch PRIVATE GTest::gtest GTest::gmock pthread)
    target_compile_options(zel_test_pch PRIVATE ${zel_test_code_flags})
    target_precompile_headers(zel_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h>
      <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
      <cstring> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
      <string> <thread> <vector>)
  endif()
  set(${out} zel_test_pch PARENT_SCOPE)
endfunction()

# Extra compiler flags for the test programs' own code (not the libraries they test), e.g.
# -O0: the code under test is the libraries', built as the build type says, and the test
# code compiles in half the time without optimisation.
set(ZEL_TEST_CODE_FLAGS "" CACHE STRING "Compiler flags of the test programs' own code")
separate_arguments(zel_test_code_flags UNIX_COMMAND "${ZEL_TEST_CODE_FLAGS}")
# g++ 12 optimising reports reads and writes out of bounds or past the end inside std::string's own
# copy when a string is built with operator+ from a literal (std::string(x) + "/" + y), which
# no such code does: a fault of that compiler's analysis, and test code builds strings so
# everywhere. Test code only; the libraries and programs keep these checks.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND zel_test_code_flags -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()

option(ZEL_UNITY "Compile each test program's files in batches (unity build)" OFF)
set(ZEL_UNITY_BATCH 8 CACHE STRING "Test files per unity batch (0: all files of a program)")
set(ZEL_UNITY_SKIP "" CACHE STRING "Owners whose test programs are compiled file by file")
option(ZEL_UNITY_LIBRARIES "With ZEL_UNITY, the libraries' sources in batches too" ON)
if(ZEL_UNITY AND ZEL_UNITY_LIBRARIES)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ZEL_UNITY_BATCH})
endif()
# g++ warns when a class outside an anonymous namespace uses one inside it (a fixture and its
# TEST_F), unless the class stands in the main source file: a header's class may be defined in
# several translation units. A unity batch includes its source files, each once, so there the
# warning has no ground; a build file by file keeps it.
if(ZEL_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()

option(ZEL_TEST_PER_SUITE "CTest runs the tests of each GoogleTest suite in one process" OFF)
set(ZEL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The tests of a program as CTest finds them when it runs: one process per suite, except the
# suites named in SEPARATE ("*": all), one process per test. Every test is registered once,
# under its GoogleTest name without the printed parameter (`ctest -R` matches what
# --gtest_list_tests names), and the listing may take as long as a loaded machine needs.
function(zel_discover_suites exe owner)
  cmake_parse_arguments(Z "" "" "SEPARATE;PROPERTIES" ${ARGN})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${exe})
  set(tests_file ${base}_suites.cmake)
  set(include_file ${base}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS \"$<TARGET_FILE:${exe}>\")
  if(NOT EXISTS \"${tests_file}\" OR
     NOT \"${tests_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${exe}>\" OR
     NOT \"${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include(\"${ZEL_CMAKE_DIR}/ZelSuiteTests.cmake\")
    zel_write_suite_tests(
      EXECUTABLE [==[$<TARGET_FILE:${exe}>]==]
      PREFIX [==[${owner}.]==]
      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      CTEST_FILE [==[${tests_file}]==]
      LIST_VAR [==[${exe}_TESTS]==]
      SEPARATE [==[${Z_SEPARATE}]==]
      PROPERTIES [==[${Z_PROPERTIES}]==])
  endif()
  include(\"${tests_file}\")
else()
  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

function(zel_add_test owner file)
  if(NOT ZEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(Z "" "" "LINKS;PROPERTIES" ${ARGN})
  get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(stem ${file} NAME_WE)

  # Files with the same links and properties share a program.
  string(MD5 key "${Z_LINKS}|${Z_PROPERTIES}")
  get_property(exe GLOBAL PROPERTY ZEL_TEST_GROUP_${owner}_${key})
  if(exe)
    target_sources(${exe} PRIVATE ${abs})
    return()
  endif()

  get_property(groups GLOBAL PROPERTY ZEL_TEST_GROUPS_${owner})
  if(groups)
    set(exe ${owner}_${stem})
  else()
    set(exe ${owner}_tests)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZEL_TEST_GROUPS_${owner} ${key})
  set_property(GLOBAL PROPERTY ZEL_TEST_GROUP_${owner}_${key} ${exe})

  add_executable(${exe} ${abs})
  set_property(GLOBAL APPEND PROPERTY ZEL_NOT_INSTRUMENT ${exe})
  if(ZEL_UNITY AND NOT owner IN_LIST ZEL_UNITY_SKIP)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZEL_UNITY_BATCH})
  endif()
  target_link_libraries(${exe} PRIVATE ${owner} ${Z_LINKS} GTest::gtest GTest::gtest_main GTest::gmock pthread)
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                            ${ZEL_CMAKE_DIR}/testsupport)
  if(ZEL_TEST_OWN_NETWORK)
    target_compile_definitions(${exe} PRIVATE ZEL_TEST_OWN_NETWORK)
  endif()
  target_compile_options(${exe} PRIVATE ${zel_test_code_flags})
  zel_test_pch_target(pch)
  target_precompile_headers(${exe} REUSE_FROM ${pch})
  if(ZEL_TEST_PER_SUITE)
    zel_discover_suites(${exe} ${owner} SEPARATE ${ZEL_SEPARATE_SUITES} PROPERTIES ${Z_PROPERTIES})
  else()
    zel_discover_suites(${exe} ${owner} SEPARATE "*" PROPERTIES ${Z_PROPERTIES})
  endif()
  if(NOT TARGET ${owner}_all_tests)
    add_custom_target(${owner}_all_tests)
  endif()
  add_dependencies(${owner}_all_tests ${exe})
endfunction()

function(zel_library name)
  cmake_parse_arguments(Z "" "" "LINKS;TEST_LINKS;TEST_EXCLUDE;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  add_library(${name} SHARED ${srcs} ${Z_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${Z_LINKS} pthread)
  zel_extras(${name} LINKS ${Z_TEST_LINKS} EXCLUDE ${Z_TEST_EXCLUDE})
endfunction()

# Tests, fuzz targets and benchmarks found beside a library or program.
function(zel_extras owner)
  cmake_parse_arguments(Z "" "" "LINKS;EXCLUDE" ${ARGN})
  if(ZEL_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    foreach(t ${tests})
      get_filename_component(fname ${t} NAME)
      if(NOT fname IN_LIST Z_EXCLUDE)
        zel_add_test(${owner} ${t} LINKS ${Z_LINKS})
      endif()
    endforeach()
  endif()
  if(ZEL_FUZZ)
    if(NOT TARGET fuzz_all)
      add_custom_target(fuzz_all)
    endif()
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    foreach(f ${fuzzers})
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${owner}_${stem} ${f})
      set_property(GLOBAL APPEND PROPERTY ZEL_NOT_INSTRUMENT ${owner}_${stem})
      target_link_libraries(${owner}_${stem} PRIVATE ${owner} ${Z_LINKS})
      target_link_options(${owner}_${stem} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzz_all ${owner}_${stem})
      set_property(GLOBAL APPEND PROPERTY ZEL_FUZZ_LINES
        "$<TARGET_FILE:${owner}_${stem}> ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${stem}_corpus")
    endforeach()
  endif()
  if(ZEL_BUILD_BENCH AND NOT ZEL_SANITIZE AND NOT ZEL_TSAN AND NOT ZEL_FUZZ)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
    foreach(b ${benches})
      get_filename_component(stem ${b} NAME_WE)
      add_executable(${owner}_${stem} ${b})
      set_property(GLOBAL APPEND PROPERTY ZEL_NOT_INSTRUMENT ${owner}_${stem})
      target_link_libraries(${owner}_${stem} PRIVATE ${owner} ${Z_LINKS})
      if(TARGET benchmark::benchmark)
        target_link_libraries(${owner}_${stem} PRIVATE benchmark::benchmark)
      endif()
    endforeach()
  endif()
endfunction()

function(zel_program name)
  cmake_parse_arguments(Z "" "" "LINKS;SOURCES" ${ARGN})
  if(NOT Z_SOURCES)
    file(GLOB Z_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${Z_SOURCES})
  target_link_libraries(${name} PRIVATE ${Z_LINKS} pthread)
  set_property(GLOBAL APPEND PROPERTY ZEL_PROGRAMS ${name})
endfunction()

# The executables of a folder and its sub-folders.
function(zel_folder_programs dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zel_folder_programs(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zel_instrument_target)
  get_property(programs GLOBAL PROPERTY ZEL_PROGRAMS)
  if(EXISTS ${CMAKE_SOURCE_DIR}/sim/CMakeLists.txt)
    zel_folder_programs(${CMAKE_SOURCE_DIR}/sim sim_programs)
    get_property(others GLOBAL PROPERTY ZEL_NOT_INSTRUMENT)
    foreach(t ${sim_programs})
      if(NOT t IN_LIST others AND NOT t IN_LIST programs)
        list(APPEND programs ${t})
      endif()
    endforeach()
  endif()
  add_custom_target(instrument)
  if(programs)
    add_dependencies(instrument ${programs})
  endif()
endfunction()
