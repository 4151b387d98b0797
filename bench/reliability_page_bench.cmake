# The reliability writer over a real mapped file.
target_link_libraries(${n} PRIVATE analytics)
