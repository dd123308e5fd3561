# The adaptation matrix's HTML page in a real browser engine (Qt WebEngine, offscreen).
if(TARGET velmora_ui AND TARGET velmora_cli)
  find_package(Qt6 REQUIRED COMPONENTS WebEngineWidgets)
  velmora_add_test(test_report_browser SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/report_browser_test.cpp
    LIBS velmora_cli Qt6::WebEngineWidgets Qt6::Widgets
    ENV QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
    TIMEOUT 300)
  if(SANITIZE)
    set_property(TEST test_report_browser APPEND PROPERTY ENVIRONMENT
      "ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=0")
  endif()
endif()
