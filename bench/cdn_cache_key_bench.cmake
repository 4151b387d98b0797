# The generator's keys against libcurl's URL parser plus a sort of the query pairs, in one binary.
kv_pkg_modules(CURL libcurl)
target_link_libraries(cdn_cache_key_bench PRIVATE networking_cdncachekey PkgConfig::CURL)
