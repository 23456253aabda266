# The payload fixtures are compressed with the system zlib; the loader under
# test inflates them with the zlib built from source (prefixed symbols).
target_link_libraries(unit_${name} PRIVATE ZLIB::ZLIB)
