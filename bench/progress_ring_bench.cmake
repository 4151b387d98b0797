kv_pkg_modules(BENCH_CAIRO cairo pangocairo)
target_link_libraries(${n} PRIVATE liveactivity PkgConfig::BENCH_CAIRO)
