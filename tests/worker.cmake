# The device test worker against simulated phones and the reference service.
if(TARGET velmora_adaptation AND TARGET phonesim AND TARGET tordex-service)
  include(${PROJECT_SOURCE_DIR}/src/bridge/ravlin.cmake)
  velmora_add_test(test_worker SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/worker_test.cpp
    LIBS velmora_adaptation velmora_testsupport PkgConfig::MINIZIP
    ENV VELMORA_TIME_SCALE=0.1
    TIMEOUT 900)
  add_dependencies(test_worker ravlin_apk phonesim tordex-service)
endif()
