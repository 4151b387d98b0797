# The value-object run time over the generated media class; RapidJSON's DOM (header-only) is the
# peer of the JSON constructor. Carries a registry with the model-class table.
kv_api_model_class_manifest(${CMAKE_CURRENT_BINARY_DIR}/value_object_bench.manifest
  HEAD ${PROJECT_SOURCE_DIR}/tests/apimodels/value_objects_head.manifest FIRST 2)
target_link_libraries(${n} PRIVATE apimodels_generated)
kv_xplugins_tables(${n} MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/value_object_bench.manifest)
kv_export_entry_points(${n})
