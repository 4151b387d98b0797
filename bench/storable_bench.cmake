# Storable objects: a cached typed read, and a write committed and published into a real session's
# consistency stack. Sessions reach the registry's trace-scope listeners: Pushmend's tables serve.
target_link_libraries(${n} PRIVATE graphqlmodel_storable widgetsupport_storables graphqlmodel session pushmend_xplugins)
set_target_properties(${n} PROPERTIES ENABLE_EXPORTS ON)
