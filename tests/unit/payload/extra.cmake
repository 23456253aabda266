# The packager tests link the packager library and read the generated
# payload files and the kernel proper's record layout.
target_link_libraries(unit_payload PRIVATE vmk_payload_lib)
target_include_directories(unit_payload PRIVATE ${CMAKE_SOURCE_DIR}/kernel)
# The ELF file that payload.* were packed from.
if(VMK_LARGE_KERNEL)
  set(vmk_payload_elf kernel_large.elf)
else()
  set(vmk_payload_elf kernel.elf)
endif()
target_compile_definitions(unit_payload PRIVATE
  VMK_PAYLOAD_ELF="${vmk_payload_elf}"
  VMK_GENERATED_DIR="${CMAKE_BINARY_DIR}/generated"
  VMK_PAYLOAD_TOOL="$<TARGET_FILE:vmk_payload>")
add_dependencies(unit_payload payload vmk_payload)
