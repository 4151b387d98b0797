# The user's keyed archive; RapidJSON (header-only) writing and parsing the same user's fields is the
# peer. Carries a registry with the model-class table and the apimodel tool's API store.
kv_api_model_class_manifest(${CMAKE_CURRENT_BINARY_DIR}/user_archive_bench.manifest
  HEAD ${PROJECT_SOURCE_DIR}/tests/apimodels/value_objects_head.manifest FIRST 2)
target_link_libraries(${n} PRIVATE apimodels_user apimodel_tool)
kv_xplugins_tables(${n} MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/user_archive_bench.manifest)
kv_export_entry_points(${n})
# The stored user archives of the tests, whose full user gives the archive-layer benchmark its shape.
target_compile_definitions(${n} PRIVATE KV_USER_ARCHIVES_DIR="${PROJECT_SOURCE_DIR}/tests/apimodels/user/archives")
