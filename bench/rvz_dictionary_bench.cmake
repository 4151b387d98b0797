# The facade reads its user-defaults keys through the plug-in registry: measured against
# Pushmend's own generated tables, exported like the program exports them.
target_link_libraries(${n} PRIVATE pushmend_xplugins rezadivuzizu platform_core)
kv_export_entry_points(${n})
