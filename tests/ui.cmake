# The owner-drawn controls, checked on grabbed images without a display.
if(TARGET velmora_ui)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  velmora_add_test(test_ui SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ui_test.cpp
    LIBS velmora_ui
    ENV QT_QPA_PLATFORM=offscreen LANG=zh_CN.UTF-8
    TIMEOUT 120)
endif()
