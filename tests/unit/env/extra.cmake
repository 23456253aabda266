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

# A small boot image that runs the early environment on QEMU's processor,
# entered by the multiboot test loader with 4- and 5-level paging.
set(env_check_srcs)
foreach(f boot_idt.cpp boot_pf_handler.cpp ident_map.cpp ident_maps_setup.cpp paging_mode.cpp
          idt_entry_stubs.S paging_trampoline.S)
  list(APPEND env_check_srcs ${CMAKE_SOURCE_DIR}/boot/env/${f})
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/../check_image/check_image.cmake)
set(env_check_bin ${CMAKE_CURRENT_BINARY_DIR}/env_check.bin)
vmk_check_image(env_check_image ${env_check_bin}
  ${env_check_srcs}
  ${CMAKE_CURRENT_LIST_DIR}/qemu/head.S
  ${CMAKE_CURRENT_LIST_DIR}/qemu/env_check.cpp)

find_program(VMK_QEMU qemu-system-x86_64)
if(VMK_QEMU)
  set(testloader ${CMAKE_BINARY_DIR}/tests/loader/testloader.elf)
  set(pass "env check: all passed")
  set(fail "FAIL|Unexpected page-fault|halted|loader: [^i]")
  # The unservable fault: its report, then the stop. The error code has the
  # reserved-bit flag (QEMU leaves the present flag clear with it).
  set(pass_fatal "Unexpected page-fault:.Error Code: 000000000000000[89].CR2: 0xffff800000000000.RIP relative to _head: 0x00000000000[0-9a-f]+...Stopping")
  set(fail_fatal "FAIL|all passed|loader: [^i]")
  foreach(variant "la57;la57;pass;fail" "la57_high_load;la57 load=0x3000000;pass;fail"
                  "four_level;;pass;fail" "fatal_fault_report;la57 -- fatal;pass_fatal;fail_fatal")
    list(GET variant 0 vname)
    list(GET variant 1 vappend)
    list(GET variant 2 vpass)
    list(GET variant 3 vfail)
    add_test(NAME env.qemu.${vname}
      COMMAND ${VMK_QEMU} -cpu qemu64,+la57 -m 256M -display none -serial stdio -no-reboot
        -device isa-debug-exit,iobase=0xf4,iosize=0x04
        -kernel ${testloader} -initrd ${env_check_bin} -append "${vappend}")
    set_tests_properties(env.qemu.${vname} PROPERTIES
      PASS_REGULAR_EXPRESSION "${${vpass}}"
      FAIL_REGULAR_EXPRESSION "${${vfail}}"
      TIMEOUT 60 LABELS qemu)
  endforeach()
endif()
