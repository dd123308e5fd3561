# The adaptation page's widget: its layout for two sizes, the view calls on
# its lists and trees, and whole runs on simulated phones against the
# reference service.
if(TARGET velmora_app_widgets AND TARGET phonesim AND TARGET tordex-service)
  include(${PROJECT_SOURCE_DIR}/src/bridge/ravlin.cmake)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  velmora_add_test(test_adapt_page SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/adapt_page_test.cpp
    LIBS velmora_ui velmora_testsupport Qt6::Test
    ENV QT_QPA_PLATFORM=offscreen VELMORA_TIME_SCALE=0.05
    TIMEOUT 600)
  add_dependencies(test_adapt_page ravlin_apk phonesim tordex-service velmora_art)
  set_tests_properties(test_adapt_page PROPERTIES RESOURCE_LOCK aapt_processes)
endif()
