# The real-mode setup program, built twice:
#  - vmk_setup16: 16-bit objects for the image's setup region, with the
#    shared long-mode library sources it reuses (CPU features, number
#    parsing) compiled once more for 16-bit code;
#  - vmk_setup_host: the same logic for host tests, against the simulated
#    real-mode machine of tests/fakes/fake_bios.
set(VMK_SETUP16_DIR ${CMAKE_CURRENT_LIST_DIR})
set(vmk_setup_logic
  a20_gate.cpp cpu_check.cpp disk_edd.cpp memory_map.cpp protected_mode.cpp
  setup_cmdline.cpp setup_console.cpp setup_main.cpp setup_printf.cpp
  setup_serial.cpp setup_services.cpp video_bios.cpp video_mode.cpp video_select.cpp
  video_vesa.cpp video_vga.cpp)
list(TRANSFORM vmk_setup_logic PREPEND ${VMK_SETUP16_DIR}/)
set(vmk_setup_shared
  ${CMAKE_SOURCE_DIR}/boot/lib/cpu_features.cpp
  ${CMAKE_SOURCE_DIR}/boot/lib/number_parse.cpp)
set(vmk_setup_asm
  ${VMK_SETUP16_DIR}/setup_entry.S
  ${VMK_SETUP16_DIR}/bios_call.S
  ${VMK_SETUP16_DIR}/pm_switch.S)

add_library(vmk_setup16 OBJECT ${vmk_setup_logic} ${vmk_setup_shared} ${vmk_setup_asm})
target_link_libraries(vmk_setup16 PUBLIC vmk_setup16_flags)
target_include_directories(vmk_setup16 PRIVATE ${VMK_SETUP16_DIR})
# Register arguments keep the 16-bit code small enough for its region; the
# assembly routines take theirs in EAX, EDX and ECX.
target_compile_options(vmk_setup16 PRIVATE -mregparm=3 -Wall -Wextra -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-fno-use-cxa-atexit>)

add_library(vmk_setup_host STATIC ${vmk_setup_logic})
target_include_directories(vmk_setup_host PUBLIC ${VMK_SETUP16_DIR})
target_link_libraries(vmk_setup_host PUBLIC vmk_boot_host_flags)
