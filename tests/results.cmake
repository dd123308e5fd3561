velmora_add_test(test_results
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/results_test.cpp
  LIBS velmora_adaptation velmora_testsupport
  ENV "VELMORA_TIME_SCALE=0.01"
  TIMEOUT 300)
# Records and zips are sent to the reference service.
if(TARGET tordex-service)
  add_dependencies(test_results tordex-service)
endif()
