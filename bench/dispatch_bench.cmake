target_link_libraries(${n} PRIVATE platform_dispatch)
