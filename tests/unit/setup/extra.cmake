# The setup's logic for the host (boot/setup), then the simulated machine and
# the shared library sources it calls.
target_link_libraries(unit_${name} PRIVATE vmk_setup_host vmk_fakes vmk_boot_host)
