# Measures against Pushmend's own generated tables (empty counter sink), exported like the program
# exports them.
target_link_libraries(${n} PRIVATE pushmend_xplugins analytics)
kv_export_entry_points(${n})
