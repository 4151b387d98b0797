target_link_libraries(${n} PRIVATE liveactivity)
