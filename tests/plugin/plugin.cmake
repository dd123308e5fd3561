# Stand-ins for libQVScriptM.so: a complete plug-in, one with only the engine's
# factory, and one whose manager factory makes nothing.
set(plugin_src ${CMAKE_CURRENT_LIST_DIR}/test_qvscript_plugin.cpp)
add_library(velmora_testplugin_full MODULE ${plugin_src})
target_compile_definitions(velmora_testplugin_full PRIVATE PLUGIN_WITH_MANAGER=1 PLUGIN_WITH_RELEASE=1)
add_library(velmora_testplugin_one MODULE ${plugin_src})
add_library(velmora_testplugin_nullman MODULE ${plugin_src})
target_compile_definitions(velmora_testplugin_nullman PRIVATE PLUGIN_WITH_MANAGER=1 PLUGIN_MANAGER_NULL=1
  PLUGIN_WITH_RELEASE=1)
foreach(p full one nullman)
  target_link_libraries(velmora_testplugin_${p} PRIVATE velmora_options)
  set_target_properties(velmora_testplugin_${p} PROPERTIES PREFIX "lib" CXX_VISIBILITY_PRESET hidden)
endforeach()
