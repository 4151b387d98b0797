# Glancewell's own registry (the status texts read the localisation sockets) and its asset icons.
target_link_libraries(${n} PRIVATE glancewell_xplugins liveactivity)
set_target_properties(${n} PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(${n} glancewell_assets)
target_compile_definitions(${n} PRIVATE
  KV_GLANCEWELL_BUNDLE="${CMAKE_BINARY_DIR}/programs/glancewell/Lumora.app/PlugIns/Glancewell.appex")
