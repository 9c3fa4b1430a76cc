# Build speed: precompiled headers and the linker.
#
# Parsing the standard library's headers costs about a quarter of a library
# source's compile under the sanitizers, and GoogleTest's about 40% of a test's
# (gtest.h alone takes 4 s of a 12 s compile). With ZORVA_PCH each C++ target
# parses them once into a precompiled header, which every one of its sources
# includes first. Only headers of the compiler and the system go into it: ours
# are parsed with each source, so their warnings and the header checks of
# clang-tidy still see them. The installed headers are compiled on their own,
# without it, by the install check (scripts/test).
#
# ccache caches such compiles only with sloppiness pch_defines,time_macros (and
# include_file_mtime,include_file_ctime); without them it compiles them anew.
option(ZORVA_PCH "Precompile the standard headers (and GoogleTest for the tests) once per target" ON)

set(ZORVA_PCH_STD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <functional> <map>
  <memory> <mutex> <optional> <string> <thread> <vector>)
# GoogleMock stays out: one test uses it, and clang-tidy walks every declaration
# of a precompiled header in every source that includes it.
set(ZORVA_PCH_TESTS ${ZORVA_PCH_STD} <gtest/gtest.h>)

# zorva_precompile(target header...): the C++ sources of target include the given
# system headers through one precompiled header (C sources are left alone).
function(zorva_precompile target)
  if(NOT ZORVA_PCH)
    return()
  endif()
  set(_headers "")
  foreach(header IN LISTS ARGN)
    list(APPEND _headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${_headers})
endfunction()

# zorva_precompile_from(target other): target uses the precompiled header of other,
# which is compiled with the same flags and definitions (clang refuses one made
# with others), rather than making its own.
function(zorva_precompile_from target other)
  if(ZORVA_PCH)
    target_precompile_headers(${target} REUSE_FROM ${other})
  endif()
endfunction()

# lld links the test programs (each up to about 100 MB, debug information mostly,
# under the sanitizers) in a fraction of the time of the default linker.
# scripts/setup installs it; without it the default linker is used.
option(ZORVA_LLD "Link with lld when the compiler can use it" ON)
if(ZORVA_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ZORVA_HAVE_LLD)
  if(ZORVA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
