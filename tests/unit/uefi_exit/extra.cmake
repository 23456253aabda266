# The stub copies the bytes of the paging-mode trampoline; the tests link the
# very bytes the image carries.
target_sources(unit_${name} PRIVATE ${CMAKE_SOURCE_DIR}/boot/env/paging_trampoline.S)
