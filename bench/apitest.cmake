# Driver for the API engine benchmark (bench/apitest_bench.sh); not a test.
if(TARGET velmora_apitest)
  velmora_add_executable(apitest_bench ${CMAKE_CURRENT_SOURCE_DIR}/apitest_bench.cpp)
  target_link_libraries(apitest_bench PRIVATE velmora_apitest)
endif()
