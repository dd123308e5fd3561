velmora_add_test(test_service
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_test.cpp
  LIBS velmora_service velmora_testsupport
  TIMEOUT 300)
