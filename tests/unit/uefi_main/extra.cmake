# The payload fixtures come from the unpacker tests' builder, compressed with
# the system zlib.
target_sources(unit_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit/unpack/payload_builder.cpp)
target_include_directories(unit_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit/unpack ${CMAKE_SOURCE_DIR}/tests/unit/uefi)
target_link_libraries(unit_${name} PRIVATE ZLIB::ZLIB)
