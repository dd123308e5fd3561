# The API test's pages: the runner page's layout, the "app:" download, and the
# pages on the reference service's editor and manager in the real web view.
if(TARGET velmora_ui AND TARGET tordex-service)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  velmora_add_test(test_api_pages SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/api_pages_test.cpp
    LIBS velmora_ui velmora_testsupport Qt6::Test
    ENV QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
    TIMEOUT 400)
  add_dependencies(test_api_pages tordex-service)
  # Chromium inside Qt WebEngine frees some objects through a base of another size and keeps
  # allocations to the end; neither is ours, so only those two checks are off here.
  if(SANITIZE)
    set_property(TEST test_api_pages APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=0")
  endif()
endif()
