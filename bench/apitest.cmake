# Drivers for the API engine benchmarks (bench/apitest_bench.sh, bench/api_memory.sh); not tests.
if(TARGET velmora_apitest)
  velmora_add_executable(apitest_bench ${CMAKE_CURRENT_SOURCE_DIR}/apitest_bench.cpp)
  target_link_libraries(apitest_bench PRIVATE velmora_apitest)
  velmora_add_executable(script_load_bench ${CMAKE_CURRENT_SOURCE_DIR}/script_load_bench.cpp)
  target_link_libraries(script_load_bench PRIVATE velmora_apitest)
endif()
