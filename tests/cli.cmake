if(TARGET velmora-cli)
  velmora_add_test(test_cli SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cpp
    LIBS velmora_cli velmora_testsupport TIMEOUT 600)
  # The tests run the built command from a copy of the program folder.
  add_dependencies(test_cli velmora-cli)
  foreach(tool tordex-service phonesim)
    if(TARGET ${tool})
      add_dependencies(test_cli ${tool})
    endif()
  endforeach()
endif()
