# The embedded web view on real Qt WebEngine pages, without a display.
if(TARGET velmora_ui)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  velmora_add_test(test_html SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/html_test.cpp
    LIBS velmora_ui velmora_testsupport Qt6::Test
    ENV QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
    TIMEOUT 300)
endif()
