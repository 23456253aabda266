# Frames per second through the 5937 core's transmit path and receive drain
# on the simulated controller, beside a plain copy of the same bytes. The
# core is the one loaded from 5937.ko when the module host is part of the
# build, else the same sources linked directly.
add_executable(bench_5937 ${CMAKE_CURRENT_LIST_DIR}/bench_5937.cpp)
if(TARGET kovra_host AND TARGET module_5937)
  target_link_libraries(bench_5937 PRIVATE ns5937_module_env benchmark::benchmark)
else()
  target_link_libraries(bench_5937 PRIVATE ns5937_direct_host benchmark::benchmark)
endif()
