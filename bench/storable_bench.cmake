# Storable objects: a cached typed read, and a write committed and published into a real session's
# consistency stack. Sessions reach the registry's trace-scope listeners: Pushmend's tables serve.
target_link_libraries(${n} PRIVATE graphqlmodel_storable widgetsupport_storables graphqlmodel session pushmend_xplugins)
kv_export_entry_points(${n})
