# kvt strings over a language pack; carries Pushmend's registry tables, exported as Pushmend does,
# so the string sources find their (empty) sockets.
find_package(FlatBuffers CONFIG REQUIRED)
target_link_libraries(${n} PRIVATE localisation pushmend_xplugins flatbuffers::flatbuffers)
kv_export_entry_points(${n})
