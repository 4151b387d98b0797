# Glancewell's own registry (the status texts read the localisation sockets) and its asset icons.
target_link_libraries(${n} PRIVATE glancewell_xplugins liveactivity)
kv_export_entry_points(${n})
add_dependencies(${n} glancewell_assets)
target_compile_definitions(${n} PRIVATE
  KV_GLANCEWELL_BUNDLE="${CMAKE_BINARY_DIR}/programs/glancewell/Lumora.app/PlugIns/Glancewell.appex")
