# Applies ZORVA_SANITIZE (for example "address;undefined" or "thread") to everything.
if(ZORVA_SANITIZE)
  string(REPLACE ";" "," _zorva_san "${ZORVA_SANITIZE}")
  add_compile_options(-fsanitize=${_zorva_san} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_zorva_san})
  if("undefined" IN_LIST ZORVA_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
# With ZORVA_FUZZ every object carries libFuzzer's coverage instrumentation: the fuzz
# targets (tests/fuzz) link the same library objects as the tests, so one ASan build
# serves both. Without libFuzzer linked in, the instrumentation calls nothing.
if(ZORVA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
