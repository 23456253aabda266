# The fuzz targets from the main build: a separate clang build in
# build/fuzz (configured and built as part of this build), its seed
# directories, and a short CTest run of every target (label fuzz).
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
include(ExternalProject)

# tools/setup.sh installs clang and its fuzzer runtime; without them the
# configuration stops, unless the fuzz build is turned off.
option(VMK_FUZZ_BUILD "Build the fuzz targets in build/fuzz (clang and its fuzzer runtime)" ON)
if(NOT VMK_FUZZ_BUILD)
  message(STATUS "Fuzz build off (VMK_FUZZ_BUILD=OFF): no fuzz targets")
  return()
endif()

find_program(VMK_CLANG clang)
find_program(VMK_CLANGXX clang++)
set(vmk_fuzz_rt "")
if(VMK_CLANG AND VMK_CLANGXX)
  # The runtime lies in one of the lib/ folders of the compiler's resource
  # directory, named for the platform or the target in its layout.
  execute_process(COMMAND ${VMK_CLANGXX} -print-resource-dir
    OUTPUT_VARIABLE vmk_rd OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(GLOB vmk_fuzz_rt "${vmk_rd}/lib/*/libclang_rt.fuzzer-x86_64.a" "${vmk_rd}/lib/x86_64*/libclang_rt.fuzzer.a")
endif()
if(NOT vmk_fuzz_rt)
  message(FATAL_ERROR "clang with its fuzzer runtime (libclang_rt.fuzzer) not found: run tools/setup.sh, "
    "or configure with -DVMK_FUZZ_BUILD=OFF to build without the fuzz targets")
endif()

set(VMK_FUZZ_BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(fuzz_build
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${VMK_FUZZ_BINARY_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DVMK_FUZZ=ON
    -DCMAKE_C_COMPILER=${VMK_CLANG}
    -DCMAKE_CXX_COMPILER=${VMK_CLANGXX}
    -DCMAKE_ASM_COMPILER=${VMK_CLANG}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DVMK_ZLIB_SRC=${VMK_ZLIB_SRC}
  BUILD_COMMAND ${CMAKE_CURRENT_LIST_DIR}/sub_build.sh ${VMK_FUZZ_BINARY_DIR}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)

# Seeds made by this build: the built module files.
set(VMK_FUZZ_SEEDS_DIR ${CMAKE_BINARY_DIR}/fuzz-seeds)
set(vmk_module_seed_cmds)
set(vmk_module_seed_deps)
foreach(m dummy 5937 q59 q59_compress q59_decompress kdemo swq59_user)
  if(TARGET module_${m})
    list(APPEND vmk_module_seed_cmds COMMAND ${CMAKE_COMMAND} -E copy
      $<TARGET_PROPERTY:module_${m},MODULE_FILE> ${VMK_FUZZ_SEEDS_DIR}/module/)
    list(APPEND vmk_module_seed_deps module_${m})
  endif()
endforeach()
add_custom_target(fuzz_seeds ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VMK_FUZZ_SEEDS_DIR}/module
  ${vmk_module_seed_cmds}
  DEPENDS ${vmk_module_seed_deps}
  COMMENT "Fuzz seeds from the built module files")

# Each target runs for VMK_FUZZ_SECONDS from its seeds (tools/fuzz.sh
# --ctest); what it adds goes to a scratch corpus in the fuzz build
# directory, never into the tree.
set(VMK_FUZZ_SECONDS 8 CACHE STRING "Seconds each fuzz target runs under CTest")
foreach(t IN LISTS VMK_FUZZ_TARGETS)
  add_test(NAME fuzz.${t}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/fuzz.sh --ctest ${VMK_FUZZ_BINARY_DIR} ${VMK_FUZZ_SEEDS_DIR} ${t} ${VMK_FUZZ_SECONDS})
  set_tests_properties(fuzz.${t} PROPERTIES LABELS fuzz TIMEOUT 120)
endforeach()
