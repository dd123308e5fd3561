velmora_add_test(test_apitest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/apitest_test.cpp
  LIBS velmora_apitest PkgConfig::HTTPLIB
  ENV VELMORA_TIME_SCALE=1
  TIMEOUT 300)

# Fuzzing the script loader with the substitution needs clang's libFuzzer.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  velmora_add_executable(fuzz_apitest_script ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/apitest_script_fuzz.cpp)
  target_compile_options(fuzz_apitest_script PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_apitest_script PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_apitest_script PRIVATE velmora_apitest)
endif()
