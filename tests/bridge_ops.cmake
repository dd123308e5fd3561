# Device operations, log capture and the companion app against simulated phones.
include(${PROJECT_SOURCE_DIR}/src/bridge/ravlin.cmake)
velmora_add_test(test_bridge_ops SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_ops_test.cpp
  LIBS velmora_bridge velmora_testsupport
  ENV VELMORA_TIME_SCALE=0.2
  TIMEOUT 600)
add_dependencies(test_bridge_ops ravlin_apk)
if(TARGET phonesim)
  add_dependencies(test_bridge_ops phonesim)
endif()
