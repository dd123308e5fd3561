# Outages around whole runs of the built velmora-cli: the service down or
# failing on demand, the adb server killed under the run.
if(TARGET velmora-cli AND TARGET phonesim AND TARGET tordex-service)
  velmora_add_test(test_outage SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/outage_test.cpp
    LIBS velmora_cli velmora_testsupport TIMEOUT 900)
  add_dependencies(test_outage velmora-cli phonesim tordex-service)
endif()
