velmora_add_test(test_apkgen SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/apkgen_test.cpp LIBS velmora_apkgen velmora_testsupport)
