# The extension's event store against plain file calls, over the analytics tests' kind of registry:
# Pushmend's own tables, exported as the program exports them.
target_link_libraries(${n} PRIVATE pushmend_xplugins analytics)
set_target_properties(${n} PROPERTIES ENABLE_EXPORTS ON)
