# Compiler settings for the boot image and the function that builds each boot
# source set twice: once freestanding for the image, once for host tests.

# Freestanding code for the protected-mode and long-mode parts of the image:
# no SSE/MMX/x87 registers, no red zone, no stack protector, no exceptions,
# RTTI or thread-safe statics, position-independent with hidden symbols so
# that every reference is PC-relative and the link needs no run-time
# relocation.
set(VMK_BOOT_COMMON_FLAGS
  -ffreestanding -fno-builtin-printf
  -mgeneral-regs-only -mno-sse -mno-mmx -mno-80387 -mno-red-zone
  -fno-stack-protector -fno-stack-clash-protection -fcf-protection=none
  -fPIE -fvisibility=hidden
  "SHELL:-include ${CMAKE_SOURCE_DIR}/boot/include/boot_visibility.h"
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections
  -fno-common -O2 -g
  -Wall -Wextra -Wno-unused-parameter)
set(VMK_BOOT_CXX_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -nostdinc++)

add_library(vmk_boot_flags INTERFACE)
target_include_directories(vmk_boot_flags INTERFACE ${CMAKE_SOURCE_DIR}/boot/include)
target_compile_options(vmk_boot_flags INTERFACE
  ${VMK_BOOT_COMMON_FLAGS}
  $<$<COMPILE_LANGUAGE:CXX>:${VMK_BOOT_CXX_FLAGS}>)
target_compile_definitions(vmk_boot_flags INTERFACE VMK_BOOT_IMAGE=1)

# Host builds of the same sources for GoogleTest: ordinary hosted code with
# the platform interfaces (cpu.h, phys.h, port_io.h) supplied by tests/fakes.
add_library(vmk_boot_host_flags INTERFACE)
target_include_directories(vmk_boot_host_flags INTERFACE ${CMAKE_SOURCE_DIR}/boot/include)
target_compile_definitions(vmk_boot_host_flags INTERFACE VMK_HOST_TEST=1)
target_compile_options(vmk_boot_host_flags INTERFACE -Wall -Wextra -Wno-unused-parameter -g)
