# The dummy module tests load the built module file into the module host.
target_link_libraries(unit_${name} PRIVATE kovra_host)
add_dependencies(unit_${name} module_dummy)
target_compile_definitions(unit_${name} PRIVATE
  KO_DUMMY="$<TARGET_PROPERTY:module_dummy,MODULE_FILE>")
