velmora_add_test(test_service
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_test.cpp
  LIBS velmora_service velmora_testsupport
  TIMEOUT 300)
# The requests are also checked against the reference service.
if(TARGET tordex-service)
  add_dependencies(test_service tordex-service)
endif()
