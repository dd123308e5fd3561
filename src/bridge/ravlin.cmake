# The companion app package of the program folder: bin/ravlin.apk, written by
# the APK generator with the app's package, launch activity and a four-part
# versionName (the update check compares it with the service's version).
include_guard(GLOBAL)
set(RAVLIN_VERSION_NAME "1.0.0.1" CACHE STRING "versionName of the generated ravlin.apk")
set(RAVLIN_APK ${CMAKE_BINARY_DIR}/bin/ravlin.apk)
add_custom_command(OUTPUT ${RAVLIN_APK}
  COMMAND apkgen ${RAVLIN_APK} -p com.quorvel.qa.ravlin -c 1 -n ${RAVLIN_VERSION_NAME}
          -a com.quorvel.qa.ravlin.FristActivity -l Ravlin
  DEPENDS apkgen
  COMMENT "Writing ravlin.apk ${RAVLIN_VERSION_NAME}"
  VERBATIM)
add_custom_target(ravlin_apk ALL DEPENDS ${RAVLIN_APK})
