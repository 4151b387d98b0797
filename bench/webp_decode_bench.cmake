# The WebP wrapper and, as its yardstick in the same binary, libwebp and its demuxer linked
# directly; the inputs come from scripts/make-webp-fixtures.py at build time.
kv_pkg_modules(BENCH_WEBP libwebp libwebpdemux)
target_link_libraries(${n} PRIVATE liveactivity PkgConfig::BENCH_WEBP)
set(webp_bench_dir ${CMAKE_CURRENT_BINARY_DIR}/webp_fixtures)
add_custom_command(OUTPUT ${webp_bench_dir}/photo-1080.webp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${webp_bench_dir}
  COMMAND ${KV_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/make-webp-fixtures.py ${webp_bench_dir}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-webp-fixtures.py
  COMMENT "Writing the WebP benchmark inputs")
add_custom_target(webp_bench_fixtures DEPENDS ${webp_bench_dir}/photo-1080.webp)
add_dependencies(${n} webp_bench_fixtures)
target_compile_definitions(${n} PRIVATE KV_BENCH_WEBP_DIR="${webp_bench_dir}")
