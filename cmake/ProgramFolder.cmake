# The build's bin folder is laid out as an installed program folder: the
# working folders the program expects to find (it creates none of them) and
# the settings template.
foreach(dir adbfile run logfile monkeylog ravlinlog apktemp appfile data res tools config result)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin/${dir})
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/data/start.conf ${CMAKE_BINARY_DIR}/bin/data/start.conf COPYONLY)
