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
