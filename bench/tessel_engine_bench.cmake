# The consistency engine; std::unordered_map is the peer.
target_link_libraries(${n} PRIVATE tessel_consistency)
