# Applies ZORVA_SANITIZE (for example "address;undefined" or "thread") to everything.
if(ZORVA_SANITIZE)
  string(REPLACE ";" "," _zorva_san "${ZORVA_SANITIZE}")
  add_compile_options(-fsanitize=${_zorva_san} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_zorva_san})
  if("undefined" IN_LIST ZORVA_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
# zorva_fuzz_coverage(target...): with ZORVA_FUZZ the objects of the given targets
# carry libFuzzer's coverage instrumentation. The fuzz targets (tests/fuzz) link the
# same library objects as the tests, so one ASan build serves both; the SDK's layers,
# the test server (fuzz_testserver) and the fuzz inputs get it, the code the fuzzers
# never run (the tests, the host program) does not pay for it in its compile and runs.
# Without libFuzzer linked in, the instrumentation calls nothing.
function(zorva_fuzz_coverage)
  if(ZORVA_FUZZ)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endforeach()
  endif()
endfunction()
# zorva_tsan_suppressions(target...): built with ThreadSanitizer, the given programs
# carry tests/tsan.supp as their built-in suppressions (ThreadSanitizer reads them at
# start), so that whoever runs them keeps TSAN_OPTIONS for options of their own
# (halt_on_error, a suppressions file of their own, which adds to these). The file
# is made into one object, which each program links.
if("thread" IN_LIST ZORVA_SANITIZE)
  set(_zorva_tsan_supp ${CMAKE_CURRENT_LIST_DIR}/../tests/tsan.supp)
  file(READ ${_zorva_tsan_supp} _zorva_tsan_suppressions)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/zorva_tsan_suppressions.cpp CONTENT [=[
// Made by cmake/ZorvaSanitizers.cmake from tests/tsan.supp; ThreadSanitizer reads it at start.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return R"zorva(@_zorva_tsan_suppressions@)zorva";
}
]=] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zorva_tsan_supp})
  add_library(zorva_tsan_suppressions OBJECT ${PROJECT_BINARY_DIR}/zorva_tsan_suppressions.cpp)
endif()
function(zorva_tsan_suppressions)
  if(TARGET zorva_tsan_suppressions)
    foreach(target IN LISTS ARGN)
      target_link_libraries(${target} PRIVATE zorva_tsan_suppressions)
    endforeach()
  endif()
endfunction()
