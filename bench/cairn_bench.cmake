# The scoped-defaults Cairn stack; session_cairn links the RezadiVuzizu facade (for the marker
# store's switches), whose registry client finds Pushmend's exported tables by name.
target_link_libraries(${n} PRIVATE pushmend_xplugins session_cairn platform_core)
kv_export_entry_points(${n})
