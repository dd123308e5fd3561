# Fails when a source outside src/ui and src/app includes a Qt header: the
# logic libraries stay free of Qt, so tests and velmora-cli drive them alone.
# Run as: cmake -DROOT=<source dir> -DSTAMP=<file> -P NoQtCheck.cmake
file(GLOB_RECURSE sources
  ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp)
set(offenders "")
foreach(f ${sources})
  if(f MATCHES "/src/(ui|app)/" OR f MATCHES "/tools/artgen/")
    continue()
  endif()
  file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](Q[A-Za-z]+|Qt[A-Za-z]+/)")
  if(hits)
    list(APPEND offenders "${f}: ${hits}")
  endif()
endforeach()
if(offenders)
  string(REPLACE ";" "\n  " text "${offenders}")
  message(FATAL_ERROR "Qt is included outside src/ui and src/app:\n  ${text}")
endif()
file(TOUCH ${STAMP})
