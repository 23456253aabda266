# zlib's raw-deflate inflater, built from Debian's zlib source package.
#
# The distribution's static zlib cannot go into the image (it uses SSE and a
# stack protector that reads the FS segment), so the inflate sources are
# compiled here twice: with the boot code's freestanding flags for the image
# (vmk_zlib_boot) and as ordinary host code for tests and benchmarks
# (vmk_zlib_host, symbols prefixed z_ so that they never meet the system
# zlib that host tools link). Only the inflate side is built; zutil.c is left
# out, so its table of message pointers (absolute relocations) never enters
# the image.
set(VMK_ZLIB_SRC ${CMAKE_BINARY_DIR}/zlib-src CACHE PATH "Unpacked zlib source package")

if(NOT EXISTS ${VMK_ZLIB_SRC}/inflate.c)
  message(STATUS "Fetching zlib's source package into ${VMK_ZLIB_SRC}")
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/tools/fetch-zlib.sh ${VMK_ZLIB_SRC}
    RESULT_VARIABLE vmk_zlib_rc)
  if(NOT vmk_zlib_rc EQUAL 0 OR NOT EXISTS ${VMK_ZLIB_SRC}/inflate.c)
    message(FATAL_ERROR "Could not fetch zlib's source package (tools/fetch-zlib.sh); run tools/setup.sh first")
  endif()
endif()

set(VMK_ZLIB_SOURCES
  ${VMK_ZLIB_SRC}/inflate.c
  ${VMK_ZLIB_SRC}/inffast.c
  ${VMK_ZLIB_SRC}/inftrees.c
  ${VMK_ZLIB_SRC}/adler32.c
  ${VMK_ZLIB_SRC}/crc32.c)
# Z_SOLO: no C library, caller-supplied allocation. HAVE_MEMCPY: use the
# standard memcpy/memset/memcmp instead of zutil.c's byte loops.
set(VMK_ZLIB_DEFS Z_SOLO HAVE_MEMCPY)
set(VMK_ZLIB_PRELUDE ${CMAKE_SOURCE_DIR}/cmake/zlib_prelude.h)

add_library(vmk_zlib_boot STATIC ${VMK_ZLIB_SOURCES})
target_link_libraries(vmk_zlib_boot PRIVATE vmk_boot_flags)
target_compile_definitions(vmk_zlib_boot PRIVATE ${VMK_ZLIB_DEFS})
target_compile_options(vmk_zlib_boot PRIVATE -w -include ${VMK_ZLIB_PRELUDE})
target_include_directories(vmk_zlib_boot PRIVATE ${VMK_ZLIB_SRC})

add_library(vmk_zlib_host STATIC ${VMK_ZLIB_SOURCES})
target_compile_definitions(vmk_zlib_host PRIVATE ${VMK_ZLIB_DEFS} Z_PREFIX)
target_compile_options(vmk_zlib_host PRIVATE -O2 -g -w -include ${VMK_ZLIB_PRELUDE})
target_include_directories(vmk_zlib_host PRIVATE ${VMK_ZLIB_SRC})

# Lets a boot library include zlib.h (and zlib's internal inflate.h for the
# size of its state) and links it with the matching inflater. The include
# path stays private so that host code using the system zlib never sees it.
function(vmk_use_boot_zlib target kind)
  target_include_directories(${target} PRIVATE ${VMK_ZLIB_SRC})
  if(kind STREQUAL "host")
    target_compile_definitions(${target} PRIVATE ${VMK_ZLIB_DEFS} Z_PREFIX)
    target_link_libraries(${target} PUBLIC vmk_zlib_host)
  else()
    target_compile_definitions(${target} PRIVATE ${VMK_ZLIB_DEFS})
    target_link_libraries(${target} PUBLIC vmk_zlib_boot)
  endif()
endfunction()
