velmora_add_test(test_process SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/process_test.cpp LIBS velmora_platform velmora_testsupport)
