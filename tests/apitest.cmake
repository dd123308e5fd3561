velmora_add_test(test_apitest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/apitest_test.cpp
  LIBS velmora_apitest PkgConfig::HTTPLIB
  ENV VELMORA_TIME_SCALE=1
  TIMEOUT 300)
