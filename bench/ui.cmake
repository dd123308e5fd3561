# Driver for the window benchmark (bench/ui_bench.sh); not a test.
if(TARGET velmora_ui)
  velmora_add_executable(ui_bench ${CMAKE_CURRENT_SOURCE_DIR}/ui_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/gui_stall_watch.cpp)
  target_link_libraries(ui_bench PRIVATE velmora_ui)
endif()
