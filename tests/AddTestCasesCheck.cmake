# Checks AddTestCases.cmake on a listing made up here (cmake -P, WORK set): every
# suite and case of the listing becomes a test, also when the printed value of a
# parameter holds an unbalanced bracket or a semicolon.
cmake_minimum_required(VERSION 3.20)
if(NOT DEFINED WORK)
  message(FATAL_ERROR "AddTestCasesCheck.cmake: WORK is not set")
endif()
file(MAKE_DIRECTORY ${WORK})
set(lister ${WORK}/lister.sh)
file(WRITE ${lister} [=[#!/bin/sh
cat <<'LISTING'
Url.
  Split/0  # GetParam() = "zorv://[::1"
  Split/1  # GetParam() = "a;b]"
  DISABLED_Split
Typed/0.  # TypeParam = std::array<int, 2> [
  Case
Plain.
  First
  Second
LISTING
]=])
file(CHMOD ${lister} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE ${WORK}/settings.cmake "set(props LABELS unit)\nset(case_props)\nset(workdir [==[${WORK}]==])\n")

foreach(mode case suite)
  execute_process(COMMAND ${CMAKE_COMMAND} -D EXE=${lister} -D NAME=t -D MODE=${mode}
    -D SETTINGS=${WORK}/settings.cmake -D OUT=${WORK}/${mode}.cmake -P ${CMAKE_CURRENT_LIST_DIR}/AddTestCases.cmake
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "AddTestCases.cmake failed in mode ${mode}")
  endif()
  file(READ ${WORK}/${mode}.cmake script)
  # The names, without the brackets around them (a bracket would keep a CMake list
  # from splitting).
  string(REPLACE "add_test([==[" "@@" script "${script}")
  string(REGEX MATCHALL "@@[^]]*" made "${script}")
  list(TRANSFORM made REPLACE "^@@" "")
  set(want t.Url.Split/0 t.Url.Split/1 t.Typed/0.Case t.Plain.First t.Plain.Second)
  if(mode STREQUAL "suite")
    set(want t.Url t.Url.Split/0 t.Url.Split/1 t.Typed/0 t.Typed/0.Case t.Plain t.Plain.First t.Plain.Second)
  endif()
  if(NOT made STREQUAL want)
    message(FATAL_ERROR "mode ${mode}: tests made\n  ${made}\nexpected\n  ${want}")
  endif()
endforeach()
message(STATUS "AddTestCases.cmake: every suite and case listed")
