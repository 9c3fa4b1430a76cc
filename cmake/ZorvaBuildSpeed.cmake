# Build speed: the linker.
#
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
