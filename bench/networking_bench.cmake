# The URL connection layer against a plain libcurl easy transfer, both posting to a loopback server
# the benchmark starts (the tests' server).
kv_pkg_modules(CURL libcurl)
target_link_libraries(networking_bench PRIVATE networking pushmend_xplugins PkgConfig::CURL)
target_include_directories(networking_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
kv_export_entry_points(networking_bench)
