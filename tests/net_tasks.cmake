# Network tasks: the assign_task reply walk and end-time check on recorded
# texts, the fetch, downloads and queue against the reference service (and
# simulated phones for the discovery path).
if(TARGET velmora_adaptation AND TARGET phonesim AND TARGET tordex-service)
  velmora_add_test(test_net_tasks SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net_tasks_test.cpp
    LIBS velmora_adaptation velmora_testsupport
    ENV VELMORA_TIME_SCALE=0.05
    TIMEOUT 600)
  add_dependencies(test_net_tasks phonesim tordex-service)
  # It runs aapt: it takes turns with the other tests that do.
  set_tests_properties(test_net_tasks PROPERTIES RESOURCE_LOCK aapt_processes)
endif()
