# Run as a CTest test (cmake -DBUILD_DIR=<build tree> -P CheckTestNames.cmake): lists the tests
# of the build tree as CTest registers them and fails when one name is registered twice, or
# when a name carries more than the GoogleTest name (a blank, a '#', a printed parameter), which
# `ctest -R` could not be given as it stands.
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${BUILD_DIR}" -N
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE rc
                TIMEOUT 600)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N failed (${rc}): ${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
set(bad "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^ *Test +#[0-9]+: (.*)$")
    set(name "${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
    if(name MATCHES "[ #]")
      list(APPEND bad "not a plain name: ${name}")
    endif()
    list(APPEND names "${name}")
  endif()
endforeach()
list(SORT names)
set(previous "")
foreach(name IN LISTS names)
  if(name STREQUAL previous)
    list(APPEND bad "registered twice: ${name}")
  endif()
  set(previous "${name}")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no tests listed in ${BUILD_DIR}:\n${listing}")
endif()
if(bad)
  list(LENGTH bad nbad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "${nbad} of ${count} registrations are wrong:\n  ${text}")
endif()
message(STATUS "${count} tests, each registered once by its name")
