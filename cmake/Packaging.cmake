# Debian packages (cpack -G DEB): velmora (the window, velmora-cli, the
# pictures, the settings template, the companion package, the desktop entry
# and icons) and velmora-standins (the reference service, the phone simulator
# and the APK generator, for demo and test machines). The programs live in
# /usr/lib/velmora with links in /usr/bin; each user gets a program folder of
# their own on first start (bridge/user_program.h), marked by velmora.installed.
include(${PROJECT_SOURCE_DIR}/src/bridge/ravlin.cmake)
set(ravlin_apk ${CMAKE_BINARY_DIR}/bin/ravlin.apk)

set(pkglinks ${CMAKE_BINARY_DIR}/pkglinks)
file(MAKE_DIRECTORY ${pkglinks}/velmora ${pkglinks}/standins)
foreach(name velmora velmora-cli)
  file(CREATE_LINK ../lib/velmora/${name} ${pkglinks}/velmora/${name} SYMBOLIC)
endforeach()
foreach(pair tordex-service:tordex-service velmora-phonesim:phonesim velmora-apkgen:apkgen)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 link)
  list(GET pair 1 target)
  file(CREATE_LINK ../lib/velmora-standins/${target} ${pkglinks}/standins/${link} SYMBOLIC)
endforeach()
file(WRITE ${pkglinks}/velmora.installed
  "Installed program folder: every user runs velmora from a folder of their own.\n")

install(TARGETS velmora velmora-cli RUNTIME DESTINATION lib/velmora COMPONENT velmora)
install(FILES ${pkglinks}/velmora.installed ${ravlin_apk} DESTINATION lib/velmora COMPONENT velmora)
install(FILES ${PROJECT_SOURCE_DIR}/data/start.conf DESTINATION lib/velmora/data COMPONENT velmora)
install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/res/ DESTINATION lib/velmora/res COMPONENT velmora)
install(FILES ${pkglinks}/velmora/velmora ${pkglinks}/velmora/velmora-cli DESTINATION bin COMPONENT velmora)
install(FILES ${CMAKE_BINARY_DIR}/share/applications/velmora.desktop DESTINATION share/applications
  COMPONENT velmora)
install(DIRECTORY ${CMAKE_BINARY_DIR}/share/icons/ DESTINATION share/icons COMPONENT velmora)

install(TARGETS tordex-service phonesim apkgen RUNTIME DESTINATION lib/velmora-standins COMPONENT standins)
install(FILES ${pkglinks}/standins/tordex-service ${pkglinks}/standins/velmora-phonesim
  ${pkglinks}/standins/velmora-apkgen DESTINATION bin COMPONENT standins)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <velmora@norvane.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL velmora standins)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_VELMORA_PACKAGE_NAME velmora)
set(CPACK_DEBIAN_VELMORA_PACKAGE_DEPENDS "adb, aapt, fonts-wqy-microhei")
set(CPACK_COMPONENT_VELMORA_DESCRIPTION
  "Android adaptation and API stress test workstation\n Runs rounds of install, start, monkey and uninstall of APKs on up to 36\n phones over adb and reports them to the Tordex test service; runs XML\n scripts of HTTP flows with up to 4000 threads started together.")
set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME velmora-standins)
set(CPACK_DEBIAN_STANDINS_PACKAGE_DEPENDS "adb")
set(CPACK_COMPONENT_STANDINS_DESCRIPTION
  "Stand-ins for Velmora's demo and test machines\n The reference Tordex service, simulated Android phones for Debian's adb\n and a generator of small real APKs.")
include(CPack)
