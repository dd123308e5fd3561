velmora_add_test(test_bridge SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_test.cpp
  LIBS velmora_bridge velmora_testsupport TIMEOUT 900)
