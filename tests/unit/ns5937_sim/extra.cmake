target_link_libraries(unit_${name} PRIVATE ns5937_sim vmk_port_trap)
