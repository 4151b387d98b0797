# The value store over a memory-mapped file and a unit context over it, against FlatBuffers' generated
# accessors and verifier; and the facade's reader-mode read by name, which reaches the name table
# through the plug-in registry: measured with Pushmend's own generated tables, exported like the
# program exports them.
target_link_libraries(${n} PRIVATE rezadivuzizu_context rezadivuzizu_storage pushmend_xplugins rezadivuzizu)
kv_export_entry_points(${n})
