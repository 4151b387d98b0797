pkg_check_modules(BENCH_CAIRO REQUIRED IMPORTED_TARGET cairo pangocairo)
target_link_libraries(${n} PRIVATE liveactivity PkgConfig::BENCH_CAIRO)
