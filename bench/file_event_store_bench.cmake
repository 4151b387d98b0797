# The extension's event store against plain file calls, over the analytics tests' kind of registry:
# Pushmend's own tables, exported as the program exports them.
target_link_libraries(${n} PRIVATE pushmend_xplugins analytics)
kv_export_entry_points(${n})
