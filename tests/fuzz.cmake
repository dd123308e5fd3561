# libFuzzer targets, one per kind of outside input; they need clang.
# Build them in a clang build of their own with SANITIZE=ON (scripts/test.sh
# does): there the libraries they reach are instrumented for coverage too, so
# the fuzzer sees which branches of the parsers an input opens.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  if(SANITIZE)
    foreach(lib velmora_platform velmora_foundation velmora_service velmora_bridge velmora_apitest)
      if(TARGET ${lib})
        get_target_property(kind ${lib} TYPE)
        if(kind STREQUAL "STATIC_LIBRARY")
          target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
        endif()
      endif()
    endforeach()
  endif()

  # velmora_add_fuzz(name source libs...)
  function(velmora_add_fuzz name source)
    velmora_add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARGN})
  endfunction()

  velmora_add_fuzz(fuzz_apitest_script apitest_script_fuzz.cpp velmora_apitest)
  velmora_add_fuzz(fuzz_service_reply service_reply_fuzz.cpp velmora_service)
  velmora_add_fuzz(fuzz_net_task net_task_fuzz.cpp velmora_service)
  velmora_add_fuzz(fuzz_adb_output adb_output_fuzz.cpp velmora_bridge)
  velmora_add_fuzz(fuzz_aapt_badging aapt_badging_fuzz.cpp velmora_bridge)
  velmora_add_fuzz(fuzz_settings settings_fuzz.cpp velmora_foundation)
  velmora_add_fuzz(fuzz_device_id_cache device_id_cache_fuzz.cpp velmora_foundation)
endif()
