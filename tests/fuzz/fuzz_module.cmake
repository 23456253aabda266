# The module host and its private records.
target_link_libraries(fuzz_module PRIVATE kovra_host)
target_include_directories(fuzz_module PRIVATE ${CMAKE_SOURCE_DIR}/host/src)
