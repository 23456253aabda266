# The module host and its private records, and the random-damage test's
# edits of module files for the mutator.
target_sources(fuzz_module PRIVATE ${CMAKE_SOURCE_DIR}/tests/modules/module_damage.cpp)
target_link_libraries(fuzz_module PRIVATE kovra_host)
target_include_directories(fuzz_module PRIVATE ${CMAKE_SOURCE_DIR}/host/src ${CMAKE_SOURCE_DIR}/tests/modules)
