# Hostile names end to end: the APK folder scan and inspections, the device
# operations on simulated phones and the network-task downloads.
if(TARGET velmora_adaptation AND TARGET phonesim AND TARGET tordex-service)
  velmora_add_test(test_hostile_names SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hostile_names_test.cpp
    LIBS velmora_adaptation velmora_testsupport
    ENV VELMORA_TIME_SCALE=0.2
    TIMEOUT 600)
  add_dependencies(test_hostile_names phonesim tordex-service)
endif()
