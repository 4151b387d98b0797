# The media step against Sharewell's own tables; libjpeg-turbo is the peer of the bounded decode.
kv_pkg_modules(BENCH_JPEG libjpeg)
target_link_libraries(${n} PRIVATE share sharewell_xplugins PkgConfig::BENCH_JPEG)
kv_export_entry_points(${n})
