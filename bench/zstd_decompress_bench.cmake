# The decoder under measurement and libzstd, its peer (used here and in tests only).
find_package(zstd CONFIG REQUIRED)
target_link_libraries(${n} PRIVATE zstd_decoder zstd::libzstd_shared)
