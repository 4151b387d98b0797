# The value store over a memory-mapped file, against FlatBuffers' generated accessors and verifier.
target_link_libraries(${n} PRIVATE rezadivuzizu_storage)
