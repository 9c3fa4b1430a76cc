# Run after a test executable is linked (cmake -P): lists its cases with
# --gtest_list_tests and writes the ctest tests for them to OUT.
#   EXE       the test executable
#   NAME      its target name, the prefix of every test name
#   MODE      "case": each case is a test, NAME.Suite.Case;
#             "suite": each suite is a test, NAME.Suite (--gtest_filter=Suite.*), and
#             each case is one too, but only under `ctest -C cases`
#   SETTINGS  a file that sets `props` (the properties of every test), `case_props`
#             (added for a test of one case) and `workdir`
cmake_minimum_required(VERSION 3.20)
foreach(var EXE NAME MODE SETTINGS OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "AddTestCases.cmake: ${var} is not set")
  endif()
endforeach()
include(${SETTINGS})

execute_process(COMMAND ${EXE} --gtest_list_tests
  WORKING_DIRECTORY ${workdir} TIMEOUT 120
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
endif()

# --gtest_list_tests prints each suite at the line start ("Suite." with a
# "# TypeParam = ..." comment for typed suites) and its cases indented below
# ("  Case" with a "# GetParam() = ..." comment for value-parameterised ones).
# The comments go before the text becomes a list: a printed value may hold a
# bracket, and a CMake list does not split between an unbalanced '[' and its ']'
# (every case after it would be lost). Names hold neither.
string(REGEX REPLACE " *#[^\n]*" "" listing "${listing}")
string(REPLACE "[" "(" listing "${listing}")
string(REPLACE "]" ")" listing "${listing}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_|/DISABLED_")
      list(APPEND suites "${suite}")
      set(cases_${suite} "")
    endif()
  elseif(line MATCHES "^  +([^ ]+)$" AND NOT suite STREQUAL "")
    set(case "${CMAKE_MATCH_1}")
    if(NOT case MATCHES "^DISABLED_" AND DEFINED cases_${suite})
      list(APPEND cases_${suite} "${case}")
    endif()
  endif()
endforeach()

set(script "")
function(add_one test filter)
  set(quoted "")
  foreach(arg IN LISTS ARGN)
    string(APPEND quoted " [==[${arg}]==]")
  endforeach()
  string(APPEND script "  add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "  set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==]${quoted})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()
foreach(suite IN LISTS suites)
  if(MODE STREQUAL "suite")
    add_one("${NAME}.${suite}" "${suite}.*" ${props})
    string(APPEND script "if(CTEST_CONFIGURATION_TYPE MATCHES \"^[Cc][Aa][Ss][Ee][Ss]$\")\n")
  endif()
  foreach(case IN LISTS cases_${suite})
    add_one("${NAME}.${suite}.${case}" "${suite}.${case}" ${props} ${case_props})
  endforeach()
  if(MODE STREQUAL "suite")
    string(APPEND script "endif()\n")
  endif()
endforeach()
file(WRITE ${OUT} "${script}")
