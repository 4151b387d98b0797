# The consistency service and its serial executor; a mutex + condition-variable queue is the peer.
target_link_libraries(${n} PRIVATE tessel_consistency platform_core)
