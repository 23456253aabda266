# vmk_alignment_checked(<target> <boot source>...): compiles the given boot
# sources once more into the test binary with the undefined-behaviour
# sanitizer's alignment check, so that a record read through a pointer of
# the wrong alignment (a table at an odd address) stops the test with the
# sanitizer's report. The copies stand in for the host library's objects of
# the same files: a library member is only linked for a symbol that nothing
# before it defines.
function(vmk_alignment_checked target)
  set(srcs)
  foreach(f IN LISTS ARGN)
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  target_sources(${target} PRIVATE ${srcs})
  set_source_files_properties(${srcs} PROPERTIES
    COMPILE_OPTIONS "-fsanitize=alignment;-fno-sanitize-recover=alignment")
  target_link_options(${target} PRIVATE -fsanitize=alignment)
endfunction()
