# The generator's keys against libcurl's URL parser plus a sort of the query pairs, in one binary.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(cdn_cache_key_bench PRIVATE networking_cdncachekey PkgConfig::CURL)
