# Warnings for the project's own targets. With ZORVA_WERROR (scripts/test sets it)
# every warning fails the build.
option(ZORVA_WERROR "Treat warnings in the project's own targets as errors" OFF)

function(zorva_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Wno-unused-parameter)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(ZORVA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
