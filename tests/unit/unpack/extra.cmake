# The payload fixtures are compressed with the system zlib; the loader under
# test inflates them with the zlib built from source (prefixed symbols).
target_link_libraries(unit_${name} PRIVATE ZLIB::ZLIB)
# The real payload of the build, for the loading test on it.
target_compile_definitions(unit_${name} PRIVATE VMK_GENERATED_DIR="${CMAKE_BINARY_DIR}/generated")
if(TARGET payload)
  add_dependencies(unit_${name} payload)
endif()
