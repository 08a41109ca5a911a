# Run by CTest (through a directory's TEST_INCLUDE_FILES) before the tests of one GoogleTest
# program: lists the program's tests and writes the CTest file that runs them, one process per
# suite (<prefix><Suite>, --gtest_filter=<Suite>.*), or one per test (<prefix><Suite>.<Test>)
# for the suites named in SEPARATE ("*": every suite). The written file sets <LIST_VAR> to the
# names of its CTest tests, as GoogleTest's own discovery does.
#
# A suite runs as one process: a skipped test inside it shows in the suite's output only, and
# the suite passes when its other tests pass. One process per test marks a skipped test as
# skipped, as the default discovery does.

function(zel_write_suite_tests)
  cmake_parse_arguments(Z "" "EXECUTABLE;PREFIX;WORKING_DIR;CTEST_FILE;LIST_VAR"
                        "SEPARATE;PROPERTIES" ${ARGN})
  execute_process(COMMAND "${Z_EXECUTABLE}" --gtest_list_tests
                  WORKING_DIRECTORY "${Z_WORKING_DIR}"
                  TIMEOUT 120
                  OUTPUT_VARIABLE listing
                  ERROR_VARIABLE errors
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the tests of ${Z_EXECUTABLE} (${rc}): ${errors}")
  endif()

  # "Suite.  # TypeParam = ..." starts a suite; "  Test  # GetParam() = ..." is one of its tests.
  set(suites "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(REGEX REPLACE "[ \t\r]+$" "" line "${line}")
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      string(MAKE_C_IDENTIFIER "${suite}" key)
      set(tests_${key} "")
    elseif(line MATCHES "^  +([^ ]+)$" AND DEFINED suite)
      list(APPEND tests_${key} "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  set(script "")
  set(names "")
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    # list(FIND) rather than if(IN_LIST): CTest reads this file without the project's policies.
    list(FIND Z_SEPARATE "*" all_separate)
    list(FIND Z_SEPARATE "${suite}" this_separate)
    if(all_separate GREATER -1 OR this_separate GREATER -1)
      foreach(test IN LISTS tests_${key})
        set(name "${Z_PREFIX}${suite}.${test}")
        string(APPEND script
          "add_test([==[${name}]==] [==[${Z_EXECUTABLE}]==] [==[--gtest_filter=${suite}.${test}]==])\n"
          "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${Z_WORKING_DIR}]==]"
          " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] ${Z_PROPERTIES})\n")
        if(test MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
          string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
        endif()
        list(APPEND names "${name}")
      endforeach()
    else()
      set(name "${Z_PREFIX}${suite}")
      string(APPEND script
        "add_test([==[${name}]==] [==[${Z_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${Z_WORKING_DIR}]==]"
        " ${Z_PROPERTIES})\n")
      list(APPEND names "${name}")
    endif()
  endforeach()
  string(APPEND script "set([==[${Z_LIST_VAR}]==] [==[${names}]==])\n")
  file(WRITE "${Z_CTEST_FILE}" "${script}")
endfunction()
