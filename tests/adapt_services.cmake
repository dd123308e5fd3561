# Update check and device-state reports against the reference service (and
# simulated phones for the five-minute check).
if(TARGET velmora_adaptation AND TARGET phonesim AND TARGET tordex-service)
  velmora_add_test(test_adapt_services SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/adapt_services_test.cpp
    LIBS velmora_adaptation velmora_testsupport
    ENV VELMORA_TIME_SCALE=0.05
    TIMEOUT 600)
  add_dependencies(test_adapt_services phonesim tordex-service)
endif()
