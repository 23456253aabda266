# The slot scan reads the loader's memory maps and setup_data records with
# the alignment check on.
include(${CMAKE_CURRENT_LIST_DIR}/../alignment_checked.cmake)
vmk_alignment_checked(unit_${name} boot/placement/slot_scan.cpp)
