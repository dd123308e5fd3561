# Driver for the foundation benchmark (bench/foundation_digest.sh); not a test.
velmora_add_executable(foundation_bench ${CMAKE_CURRENT_SOURCE_DIR}/foundation_bench.cpp)
target_link_libraries(foundation_bench PRIVATE velmora_foundation)
