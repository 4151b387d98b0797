# The multi-batch payload over the analytics tests' registry (its config and batch-field plug-ins),
# against RapidJSON's Writer and zlib's compress2 in the same binary.
kv_pkg_modules(BENCH_ZLIB zlib)
target_sources(${n} PRIVATE ${PROJECT_SOURCE_DIR}/tests/analytics/analytics_test_plugins.cpp)
target_include_directories(${n} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${n} PRIVATE analytics platform_codable PkgConfig::BENCH_ZLIB)
kv_xplugins_tables(${n} MANIFEST ${PROJECT_SOURCE_DIR}/tests/analytics/analytics_test.manifest)
kv_export_entry_points(${n})
