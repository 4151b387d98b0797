# The value store over a memory-mapped file and a unit context over it, against FlatBuffers' generated
# accessors and verifier.
target_link_libraries(${n} PRIVATE rezadivuzizu_context rezadivuzizu_storage)
