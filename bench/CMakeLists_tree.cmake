# The limit of the calculate benchmark (bench/tree_bench.py): a reader that opens, reads
# in 32 KiB chunks and closes every file of a tree, with no checksum. Include it from
# bench/CMakeLists.txt: include(${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists_tree.cmake)
add_executable(raw_reader ${CMAKE_CURRENT_LIST_DIR}/raw_reader.cpp)
