velmora_add_test(test_foundation
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/foundation_test.cpp
  LIBS velmora_foundation velmora_testsupport
  ENV "VELMORA_TIME_SCALE=0.01"
  TIMEOUT 300)
