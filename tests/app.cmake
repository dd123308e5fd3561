# The window program: start-up order, layout, the login window (its logic
# and its widgets under the offscreen platform) and two real processes for
# the single-instance rule, against the reference service.
if(TARGET velmora AND TARGET tordex-service)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  velmora_add_test(test_app SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app_test.cpp
    LIBS velmora_app_widgets velmora_testsupport Qt6::Test
    ENV QT_QPA_PLATFORM=offscreen VELMORA_TIME_SCALE=0.2
    TIMEOUT 300)
  add_dependencies(test_app velmora tordex-service)
endif()
