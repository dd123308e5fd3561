# The two Debian packages of this build: fields, contents, and the unpacked
# velmora-cli run by an ordinary user from its own program folder.
if(TARGET velmora AND NOT SANITIZE)
  add_test(NAME test_package COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(test_package PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()
