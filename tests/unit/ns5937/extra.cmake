target_link_libraries(unit_${name} PRIVATE ns5937_direct_host)
