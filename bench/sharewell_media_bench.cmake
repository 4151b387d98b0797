# The media step against Sharewell's own tables; libjpeg-turbo is the peer of the bounded decode.
pkg_check_modules(BENCH_JPEG REQUIRED IMPORTED_TARGET libjpeg)
target_link_libraries(${n} PRIVATE share sharewell_xplugins PkgConfig::BENCH_JPEG)
set_target_properties(${n} PROPERTIES ENABLE_EXPORTS ON)
