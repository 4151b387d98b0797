# The share flow against Sharewell's own generated tables, exported like the program exports them.
target_link_libraries(${n} PRIVATE sharewell_xplugins)
set_target_properties(${n} PROPERTIES ENABLE_EXPORTS ON)
