include_guard(GLOBAL)
# vmk_check_image(<target> <binary> <sources>...): links a small check image
# (head.S and check.ld here, the including head.S naming its main routine)
# position-independent, and writes its flat binary to <binary> for the
# multiboot test loader.
function(vmk_check_image target bin)
  set(ld ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check.ld)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE vmk_boot_flags)
  target_link_options(${target} PRIVATE
    -nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-T,${ld}
    -Wl,-z,noexecstack -Wl,--build-id=none -Wl,--no-warn-rwx-segments)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${ld})
  add_custom_command(TARGET ${target} POST_BUILD
    # Position-independent throughout: the link must leave no relocation.
    COMMAND sh -c "! readelf -rW $<TARGET_FILE:${target}> | grep -q R_X86_64"
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${bin}
    VERBATIM)
endfunction()
