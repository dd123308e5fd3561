include(${CMAKE_CURRENT_SOURCE_DIR}/plugin/plugin.cmake)
if(TARGET velmora_apirunner)
  velmora_add_test(test_apirunner SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/apirunner_test.cpp
    LIBS velmora_apirunner velmora_testsupport PkgConfig::HTTPLIB TIMEOUT 300)
  add_dependencies(test_apirunner velmora_testplugin_full velmora_testplugin_one velmora_testplugin_nullman)
  if(TARGET tordex-service)
    add_dependencies(test_apirunner tordex-service)
  endif()
  target_compile_definitions(test_apirunner PRIVATE
    TEST_PLUGIN_FULL="$<TARGET_FILE:velmora_testplugin_full>"
    TEST_PLUGIN_ONE="$<TARGET_FILE:velmora_testplugin_one>"
    TEST_PLUGIN_NULLMAN="$<TARGET_FILE:velmora_testplugin_nullman>")
endif()
