# The readers of ACPI tables, UEFI tables and setup_data records run with
# the alignment check.
include(${CMAKE_CURRENT_LIST_DIR}/../alignment_checked.cmake)
vmk_alignment_checked(unit_${name} boot/env/srat.cpp boot/env/efi_facts.cpp)
