# The q59 module tests load the built module file and the two provider
# modules (tests/modules) into the module host.
target_link_libraries(unit_${name} PRIVATE kovra_host kovra_elf)
foreach(m q59 q59_compress q59_decompress)
  add_dependencies(unit_${name} module_${m})
  string(TOUPPER ${m} up)
  target_compile_definitions(unit_${name} PRIVATE
    KO_${up}="$<TARGET_PROPERTY:module_${m},MODULE_FILE>")
endforeach()
