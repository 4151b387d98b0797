target_link_libraries(${n} PRIVATE brindle)
# The RapidJSON program that bench/brindle-json-vs-rapidjson.sh times beside brindle-json.
add_executable(rapidjson-print-peer ${CMAKE_CURRENT_SOURCE_DIR}/rapidjson_print_peer.cpp)
