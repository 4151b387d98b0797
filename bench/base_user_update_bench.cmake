# The base user's dictionary update; RapidJSON's DOM (header-only) is the peer. Carries a registry
# with the model-class table and the apimodel tool's API store.
kv_api_model_class_manifest(${CMAKE_CURRENT_BINARY_DIR}/base_user_update_bench.manifest
  HEAD ${PROJECT_SOURCE_DIR}/tests/apimodels/value_objects_head.manifest FIRST 2)
target_link_libraries(${n} PRIVATE apimodels_user apimodel_tool)
kv_xplugins_tables(${n} MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/base_user_update_bench.manifest)
kv_export_entry_points(${n})
