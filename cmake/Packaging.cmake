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

# What Debian asks of every package (lintian): a copyright file, a changelog
# and a manual page per command, compressed with gzip -9n so that two builds
# give the same bytes. The pages come from each command's --help.
find_program(HELP2MAN help2man)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(pkgdocs ${CMAKE_BINARY_DIR}/pkgdocs)
file(MAKE_DIRECTORY ${pkgdocs}/bin ${pkgdocs}/man)
configure_file(${PROJECT_SOURCE_DIR}/data/package/changelog.in ${pkgdocs}/changelog @ONLY)
# The pages carry the changelog's date, not the day of the build.
file(STRINGS ${pkgdocs}/changelog release_line REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^.*>  " "" release_date "${release_line}")
execute_process(COMMAND date -u -d "${release_date}" +%s OUTPUT_VARIABLE release_epoch
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
add_custom_command(OUTPUT ${pkgdocs}/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nkf ${pkgdocs}/changelog
  DEPENDS ${pkgdocs}/changelog VERBATIM)
set(pkgdoc_outputs ${pkgdocs}/changelog.gz)
foreach(pair velmora:velmora standins:velmora-standins)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/data/package/copyright ${pkgdocs}/changelog.gz
    DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()

# velmora_manpage(command target component summary): <command>.1.gz from the
# --help of target, run through a link of the command's installed name.
function(velmora_manpage command target component summary)
  set(page ${pkgdocs}/man/${command}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${target}> ${pkgdocs}/bin/${command}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${release_epoch} VELMORA_DEBUG=
      ${HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION} --name=${summary}
      --output=${page} ${pkgdocs}/bin/${command}
    COMMAND ${GZIP_PROGRAM} -9nf ${page}
    DEPENDS ${target} VERBATIM)
  install(FILES ${page}.gz DESTINATION share/man/man1 COMPONENT ${component})
  set(pkgdoc_outputs ${pkgdoc_outputs} ${page}.gz PARENT_SCOPE)
endfunction()
if(HELP2MAN)
  velmora_manpage(velmora velmora velmora "the Velmora test workstation's window")
  velmora_manpage(velmora-cli velmora-cli velmora "Velmora's phones, APKs and API runs without the window")
  velmora_manpage(tordex-service tordex-service standins "reference Tordex test service for Velmora")
  velmora_manpage(velmora-phonesim phonesim standins "simulated Android phones for Debian's adb")
  velmora_manpage(velmora-apkgen apkgen standins "writes small real APKs for Velmora's tests")
else()
  message(STATUS "help2man not found: the packages get no manual pages (scripts/install-deps.sh installs it)")
endif()
add_custom_target(velmora_package_docs ALL DEPENDS ${pkgdoc_outputs})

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
# Stripped programs: the debug symbols (nine tenths of the size) stay in the
# build tree's binaries.
set(CPACK_STRIP_FILES ON)
# Folders 0755 whatever the umask of whoever builds.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_VELMORA_PACKAGE_NAME velmora)
set(CPACK_DEBIAN_VELMORA_PACKAGE_DEPENDS "adb, aapt, fonts-wqy-microhei")
# CPack indents the lines after the first itself.
set(CPACK_COMPONENT_VELMORA_DESCRIPTION
  "Android adaptation and API stress test workstation\nRuns rounds of install, start, monkey and uninstall of APKs on up to 36\nphones over adb and reports them to the Tordex test service; runs XML\nscripts of HTTP flows with up to 4000 threads started together.")
set(CPACK_DEBIAN_STANDINS_PACKAGE_NAME velmora-standins)
set(CPACK_DEBIAN_STANDINS_PACKAGE_DEPENDS "adb")
set(CPACK_COMPONENT_STANDINS_DESCRIPTION
  "Stand-ins for Velmora's demo and test machines\nThe reference Tordex service, simulated Android phones for Debian's adb\nand a generator of small real APKs.")
include(CPack)
