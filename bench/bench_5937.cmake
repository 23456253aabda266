# Frames per second through the 5937 core's transmit path and receive drain
# on the simulated controller, beside a plain copy of the same bytes.
add_executable(bench_5937 ${CMAKE_CURRENT_LIST_DIR}/bench_5937.cpp)
target_link_libraries(bench_5937 PRIVATE ns5937_direct_host benchmark::benchmark)
