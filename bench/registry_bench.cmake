# Measures against Pushmend's own generated tables, exported like the program exports them.
target_link_libraries(${n} PRIVATE pushmend_xplugins)
kv_export_entry_points(${n})
