# Fails when a source under SRC includes a header of a layer it may not use.
# Each folder of src/ names the folders it may include; anything else is a
# wrong-way include. Run as: cmake -DSRC=<dir>/src -P CheckLayers.cmake
cmake_policy(VERSION 3.25)
set(allowed_common common)
set(allowed_base common base)
set(allowed_tls common base tls)
set(allowed_congestion_control common base congestion_control)
set(allowed_transport common base tls congestion_control transport)
set(allowed_qpack common qpack)
set(allowed_http3 common base transport qpack http3)
set(allowed_webtransport common base transport qpack http3 webtransport)
# The controller table's arguments are transport records; a controller may see
# exactly those two headers and no other transport internals.
set(cc_transport_headers
  "src/transport/wire/kvr_packet_out.h"
  "src/transport/recovery/kvr_send_ctl.h")

file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp" "${SRC}/*.c")
set(errors "")
foreach(f ${files})
  string(REGEX MATCH "^[^/]+" layer "${f}")
  if(NOT DEFINED allowed_${layer})
    string(APPEND errors "src/${f}: folder src/${layer} is not a known layer\n")
    continue()
  endif()
  file(STRINGS "${SRC}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"src/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
    string(REGEX REPLACE "^src/([^/]+)/.*" "\\1" target "${inc}")
    list(FIND allowed_${layer} "${target}" found)
    if(found EQUAL -1)
      if(layer STREQUAL "congestion_control" AND inc IN_LIST cc_transport_headers)
        continue()
      endif()
      string(APPEND errors "src/${f}: ${layer} may not include ${inc}\n")
      continue()
    endif()
    # The TLS backend is reached only from inside src/tls.
    if(inc MATCHES "^src/tls/boringssl/" AND NOT layer STREQUAL "tls")
      string(APPEND errors "src/${f}: only src/tls may include ${inc}\n")
    endif()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "wrong-way includes:\n${errors}")
endif()
