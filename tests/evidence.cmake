# Parsers of failure evidence and app health on recorded phone outputs; the evidence folders kept per run.
velmora_add_test(test_evidence SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/evidence_test.cpp
  LIBS velmora_adaptation velmora_bridge TIMEOUT 60)
