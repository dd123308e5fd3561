# The adaptation page's logic: run control, thread table, start refusals, APK
# scan, against simulated phones (and the reference service for a whole run).
if(TARGET velmora_adaptation AND TARGET phonesim AND TARGET tordex-service)
  include(${PROJECT_SOURCE_DIR}/src/bridge/ravlin.cmake)
  velmora_add_test(test_page_core SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/page_core_test.cpp
    LIBS velmora_adaptation velmora_testsupport
    ENV VELMORA_TIME_SCALE=0.1
    TIMEOUT 900)
  add_dependencies(test_page_core ravlin_apk phonesim tordex-service)
endif()
