# The 5937 core linked directly, with the simulated controller and the
# port trap, as the core's unit tests run it.
target_link_libraries(fuzz_ns5937_rx PRIVATE ns5937_direct_host)
target_include_directories(fuzz_ns5937_rx PRIVATE ${CMAKE_SOURCE_DIR}/tests/sim/ns5937)
