# The 64-to-32-bit firmware-call thunk, run on QEMU's processor: a small
# image with the thunk, a stand-in 32-bit firmware and a probe, entered by
# the multiboot test loader.
include(${CMAKE_CURRENT_LIST_DIR}/../check_image/check_image.cmake)
set(uefi_thunk_bin ${CMAKE_CURRENT_BINARY_DIR}/uefi_thunk_check.bin)
vmk_check_image(uefi_thunk_check_image ${uefi_thunk_bin}
  ${CMAKE_SOURCE_DIR}/boot/uefi/fw32_thunk.S
  ${CMAKE_CURRENT_LIST_DIR}/qemu/head.S
  ${CMAKE_CURRENT_LIST_DIR}/qemu/thunk_check.cpp)
add_dependencies(unit_${name} uefi_thunk_check_image)

find_program(VMK_QEMU qemu-system-x86_64)
if(VMK_QEMU)
  add_test(NAME uefi.qemu.fw32_thunk
    COMMAND ${VMK_QEMU} -cpu qemu64 -m 256M -display none -serial stdio -no-reboot
      -device isa-debug-exit,iobase=0xf4,iosize=0x04
      -kernel ${CMAKE_BINARY_DIR}/tests/loader/testloader.elf -initrd ${uefi_thunk_bin})
  set_tests_properties(uefi.qemu.fw32_thunk PROPERTIES
    PASS_REGULAR_EXPRESSION "thunk check: all passed"
    FAIL_REGULAR_EXPRESSION "FAIL|loader: [^i]"
    TIMEOUT 60 LABELS qemu)
endif()

# The readers of the firmware's memory map run with the alignment check on:
# the firmware picks the descriptor stride.
include(${CMAKE_CURRENT_LIST_DIR}/../alignment_checked.cmake)
vmk_alignment_checked(unit_${name} boot/uefi/random_alloc.cpp boot/uefi/unaccepted_table.cpp
  boot/uefi/e820_from_memmap.cpp)
