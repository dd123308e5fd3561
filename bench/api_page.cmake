# Driver for the API runner page's part of the burst benchmark (bench/cli_bench.sh); not a test.
if(TARGET velmora_ui AND TARGET velmora_cli)
  velmora_add_executable(api_page_bench ${CMAKE_CURRENT_SOURCE_DIR}/api_page_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/gui_stall_watch.cpp)
  target_link_libraries(api_page_bench PRIVATE velmora_ui velmora_cli)
endif()
