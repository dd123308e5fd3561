# The device roster: slot order by remembered serials, its file, connection
# states from recorded adb listings, the slots' remap.
velmora_add_test(test_device_roster
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_roster_test.cpp
  LIBS velmora_adaptation velmora_testsupport
  TIMEOUT 120)
