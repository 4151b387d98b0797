# The tree store's normaliser, writer and reader; RapidJSON (header-only) is the peer.
target_link_libraries(${n} PRIVATE tessel_tool)
