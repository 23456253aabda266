# The fuzz targets from the main build: a separate clang build in
# build/fuzz (configured and built as part of this build), its seed
# directories, and a short CTest run of every target (label fuzz).
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
include(ExternalProject)

find_program(VMK_CLANG clang)
find_program(VMK_CLANGXX clang++)
set(vmk_fuzz_runtime_ok FALSE)
if(VMK_CLANG AND VMK_CLANGXX)
  execute_process(COMMAND ${VMK_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
    OUTPUT_VARIABLE vmk_fuzz_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${vmk_fuzz_rt}" AND EXISTS "${vmk_fuzz_rt}")
    set(vmk_fuzz_runtime_ok TRUE)
  else()
    # Older layouts keep the runtime under the resource directory.
    execute_process(COMMAND ${VMK_CLANGXX} -print-resource-dir
      OUTPUT_VARIABLE vmk_rd OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(EXISTS "${vmk_rd}/lib/linux/libclang_rt.fuzzer-x86_64.a")
      set(vmk_fuzz_runtime_ok TRUE)
    endif()
  endif()
endif()

if(NOT vmk_fuzz_runtime_ok)
  message(WARNING "clang with its fuzzer runtime not found: no fuzz targets (run tools/setup.sh)")
  return()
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
