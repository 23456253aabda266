# The paging-mode trampoline is assembly; the host tests link the very bytes
# the image carries, to check their layout and to copy them as the image does.
target_sources(unit_${name} PRIVATE ${CMAKE_SOURCE_DIR}/boot/env/paging_trampoline.S)

# The interrupt entry stubs, assembled once more with their handlers renamed
# to probes, and entered through a harness that builds the processor's frame.
add_library(unit_${name}_stubs OBJECT
  ${CMAKE_SOURCE_DIR}/boot/env/idt_entry_stubs.S
  ${CMAKE_CURRENT_LIST_DIR}/stub_harness.S)
target_compile_definitions(unit_${name}_stubs PRIVATE
  pf_entry_stub=probed_pf_entry_stub nmi_entry_stub=probed_nmi_entry_stub
  boot_pf_handler=pf_probe boot_nmi_handler=nmi_probe)
target_sources(unit_${name} PRIVATE $<TARGET_OBJECTS:unit_${name}_stubs>)

