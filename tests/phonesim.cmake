velmora_add_test(test_phonesim SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/phonesim_test.cpp
  LIBS velmora_testsupport velmora_apkgen velmora_platform TIMEOUT 300)
add_dependencies(test_phonesim phonesim apkgen)
