velmora_add_test(test_platform SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform_test.cpp LIBS velmora_platform)
