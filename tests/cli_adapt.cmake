if(TARGET velmora-cli)
  velmora_add_test(test_cli_adapt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_adapt_test.cpp
    LIBS velmora_cli velmora_testsupport TIMEOUT 900)
  # The run tests start the built command from a copy of the program folder.
  add_dependencies(test_cli_adapt velmora-cli)
  foreach(tool tordex-service phonesim)
    if(TARGET ${tool})
      add_dependencies(test_cli_adapt ${tool})
    endif()
  endforeach()
endif()
