pkg_check_modules(BENCH_CAIRO REQUIRED IMPORTED_TARGET cairo freetype2)
target_link_libraries(${n} PRIVATE liveactivity PkgConfig::BENCH_CAIRO)
