# Applies ZORVA_SANITIZE (for example "address;undefined" or "thread") to everything.
if(ZORVA_SANITIZE)
  string(REPLACE ";" "," _zorva_san "${ZORVA_SANITIZE}")
  add_compile_options(-fsanitize=${_zorva_san} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_zorva_san})
  if("undefined" IN_LIST ZORVA_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
