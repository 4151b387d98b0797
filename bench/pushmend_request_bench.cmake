# One request through the notification service against Pushmend's own generated tables, exported
# like the program exports them.
target_link_libraries(${n} PRIVATE pushmend_xplugins)
set_target_properties(${n} PROPERTIES ENABLE_EXPORTS ON)
