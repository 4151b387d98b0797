# The devirtualized record cache and the gradient-layer configuration built on it.
target_link_libraries(${n} PRIVATE widgetsupport_ui)
