# The setup's logic is built for the host by boot/setup/setup16.cmake.
include(${CMAKE_SOURCE_DIR}/boot/setup/setup16.cmake)
target_link_libraries(unit_${name} PRIVATE vmk_setup_host)
