# The embedded web view on real Qt WebEngine pages, without a display.
if(TARGET velmora_ui)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  velmora_add_test(test_html SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/html_test.cpp
    LIBS velmora_ui velmora_testsupport Qt6::Test
    ENV QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
    TIMEOUT 300)
  # Chromium inside Qt WebEngine frees some objects through a base of another size and keeps
  # allocations to the end; neither is ours, so only those two checks are off here.
  if(SANITIZE)
    set_property(TEST test_html APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=0")
  endif()
endif()
