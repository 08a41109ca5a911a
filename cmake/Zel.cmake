# Build conventions shared by every folder.
#
#   zel_library(<name> [LINKS libs...] [TEST_LINKS libs...] [TEST_EXCLUDE files...])
#     A shared library from src/*.cpp with include/ as its public include directory.
#     Every tests/*_test.cpp becomes a GoogleTest program, every fuzz/*_fuzz.cpp a
#     libFuzzer target (fuzz builds only), every bench/*.cpp a benchmark program.
#
#   zel_add_test(<owner> <file> [LINKS libs...] [PROPERTIES props...])
#     One more test program, for tests that need extra links or CTest properties
#     (for example RESOURCE_LOCK on a fixed port). List the file in TEST_EXCLUDE.
#
#   zel_program(<name> [LINKS libs...] [SOURCES files...])
#     A program from the given sources (default: every *.cpp in the folder).

function(zel_add_test owner file)
  if(NOT ZEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(Z "" "" "LINKS;PROPERTIES" ${ARGN})
  get_filename_component(stem ${file} NAME_WE)
  set(exe ${owner}_${stem})
  add_executable(${exe} ${file})
  target_link_libraries(${exe} PRIVATE ${owner} ${Z_LINKS} GTest::gtest GTest::gtest_main GTest::gmock pthread)
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(Z_PROPERTIES)
    gtest_discover_tests(${exe} TEST_PREFIX "${owner}." DISCOVERY_MODE PRE_TEST
      PROPERTIES ${Z_PROPERTIES})
  else()
    gtest_discover_tests(${exe} TEST_PREFIX "${owner}." DISCOVERY_MODE PRE_TEST)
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
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    foreach(f ${fuzzers})
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${owner}_${stem} ${f})
      target_link_libraries(${owner}_${stem} PRIVATE ${owner} ${Z_LINKS})
      target_link_options(${owner}_${stem} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY ZEL_FUZZ_LINES
        "$<TARGET_FILE:${owner}_${stem}> ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${stem}_corpus")
    endforeach()
  endif()
  if(ZEL_BUILD_BENCH AND NOT ZEL_SANITIZE AND NOT ZEL_TSAN AND NOT ZEL_FUZZ)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
    foreach(b ${benches})
      get_filename_component(stem ${b} NAME_WE)
      add_executable(${owner}_${stem} ${b})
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
endfunction()
