# The emoji checks and the digests of the string extension families; the digests run beside
# OpenSSL's EVP called directly (the peer they must keep up with).
target_link_libraries(${n} PRIVATE widgetsupport_services)
kv_pkg_modules(BENCH_LIBCRYPTO libcrypto)
target_link_libraries(${n} PRIVATE PkgConfig::BENCH_LIBCRYPTO)
