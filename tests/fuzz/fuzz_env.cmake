# The trampoline is assembly; paging_mode.cpp, linked for the window
# search, refers to its bytes.
target_sources(fuzz_env PRIVATE ${CMAKE_SOURCE_DIR}/boot/env/paging_trampoline.S)
