velmora_add_test(test_tordex_service
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tordex_service_test.cpp
  LIBS velmora_testsupport PkgConfig::JSONCPP
  TIMEOUT 600)
add_dependencies(test_tordex_service tordex-service)
# The service fixture reads the service's JSON answers for every test that uses it.
target_link_libraries(velmora_testsupport PUBLIC PkgConfig::JSONCPP)
