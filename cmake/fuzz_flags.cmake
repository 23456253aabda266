# Instrumentation of the fuzz build: every object gets the fuzzer's coverage
# hooks, the address sanitizer and the undefined-behaviour sanitizer (its
# alignment check included); any report stops the run. Fuzz executables link
# the fuzzer's driver with VMK_FUZZ_LINK_FLAGS.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz build needs clang (configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
endif()
set(VMK_SANITIZERS address,undefined)
add_compile_options(
  -fsanitize=fuzzer-no-link,${VMK_SANITIZERS}
  -fno-sanitize-recover=all
  -fno-sanitize=function
  -fno-omit-frame-pointer -gline-tables-only -O1)
add_link_options(-fsanitize=${VMK_SANITIZERS})
set(VMK_FUZZ_LINK_FLAGS -fsanitize=fuzzer,${VMK_SANITIZERS})
