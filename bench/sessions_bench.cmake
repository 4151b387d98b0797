# Sessions reach the registry's trace-scope listeners when they create objects: Pushmend's tables.
target_link_libraries(${n} PRIVATE session pushmend_xplugins platform_core)
kv_export_entry_points(${n})
