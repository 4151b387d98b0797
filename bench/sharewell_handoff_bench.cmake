# The share flow against Sharewell's own generated tables, exported like the program exports them.
target_link_libraries(${n} PRIVATE sharewell_xplugins)
kv_export_entry_points(${n})
