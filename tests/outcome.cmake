# The run's outcome model: classifiers on recorded tool outputs, verdicts, the service's counts.
velmora_add_test(test_outcome SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/outcome_test.cpp
  LIBS velmora_adaptation TIMEOUT 60)
