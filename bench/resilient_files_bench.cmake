# The crash-resilient marker files over real mapped files.
target_link_libraries(${n} PRIVATE perfmarkers)
