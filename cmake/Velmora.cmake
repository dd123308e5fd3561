# Shared build settings of every target.
add_library(velmora_options INTERFACE)
target_compile_options(velmora_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
if(WERROR)
  target_compile_options(velmora_options INTERFACE -Werror)
endif()
if(SANITIZE)
  target_compile_options(velmora_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velmora_options INTERFACE -fsanitize=address,undefined)
endif()
if(SANITIZE_THREAD)
  target_compile_options(velmora_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(velmora_options INTERFACE -fsanitize=thread)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tsan)  # the reports (velmora_add_test)
endif()
target_include_directories(velmora_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
# Symbols bound at start-up: a child between fork and exec would otherwise
# resolve each call it makes afresh, searching every library the window loads.
target_link_options(velmora_options INTERFACE -Wl,-z,now)
# Debian's hardening: checked string and memory calls (they need an optimised build).
if(NOT SANITIZE AND NOT SANITIZE_THREAD)
  target_compile_definitions(velmora_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
find_package(Threads REQUIRED)
target_link_libraries(velmora_options INTERFACE Threads::Threads)

# The version every executable carries in its .fileversion section:
# "FILEVER\0" and four little-endian 16-bit numbers.
set(VELMORA_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
set(VELMORA_VERSION_MINOR ${PROJECT_VERSION_MINOR})
set(VELMORA_VERSION_PATCH ${PROJECT_VERSION_PATCH})
set(VELMORA_VERSION_BUILD ${PROJECT_VERSION_TWEAK})
if(NOT VELMORA_VERSION_BUILD)
  set(VELMORA_VERSION_BUILD 0)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/fileversion.c.in ${PROJECT_BINARY_DIR}/generated/fileversion.c @ONLY)
add_library(velmora_fileversion OBJECT ${PROJECT_BINARY_DIR}/generated/fileversion.c)

# velmora_add_executable(name sources...): an executable stamped with the version.
function(velmora_add_executable name)
  add_executable(${name} ${ARGN} $<TARGET_OBJECTS:velmora_fileversion>)
  target_link_libraries(${name} PRIVATE velmora_options)
endfunction()

# velmora_add_test(name SOURCES ... LIBS ... [ENV ...] [TIMEOUT s]): one GoogleTest executable.
function(velmora_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  velmora_add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMORA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;${T_ENV}")
  if(SANITIZE_THREAD)
    # A report ends the process with a failure. Reports go to files named after
    # the program, since the tools of ours a test starts (the phone simulator,
    # the reference service) write to logs the test keeps to itself.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan.supp:log_path=${CMAKE_BINARY_DIR}/tsan/report:log_exe_name=1")
  endif()
endfunction()

# The logic libraries never see Qt: every build checks the sources.
file(GLOB_RECURSE velmora_logic_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.h ${PROJECT_SOURCE_DIR}/src/*.cpp
  ${PROJECT_SOURCE_DIR}/tools/*.h ${PROJECT_SOURCE_DIR}/tools/*.cpp)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/no_qt_check.stamp
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${PROJECT_BINARY_DIR}/no_qt_check.stamp
    -P ${PROJECT_SOURCE_DIR}/cmake/NoQtCheck.cmake
  DEPENDS ${velmora_logic_sources} ${PROJECT_SOURCE_DIR}/cmake/NoQtCheck.cmake
  COMMENT "Checking that Qt stays in src/ui and src/app")
add_custom_target(velmora_no_qt_check ALL DEPENDS ${PROJECT_BINARY_DIR}/no_qt_check.stamp)
