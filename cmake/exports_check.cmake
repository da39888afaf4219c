# Fails unless the library's defined dynamic symbols are exactly the names
# listed in EXPECTED, one a line: every one of them, and nothing else. With
# NEEDED (names separated by commas) and READELF, the library must also name
# each of those libraries as needed; with NOT_NEEDED, it must name none of those.
# Run as: cmake -DNM=<nm> -DLIB=<library> -DEXPECTED=<file>
#               [-DREADELF=<readelf> -DNEEDED=<lib>,... -DNOT_NEEDED=<lib>,...]
#               -P exports_check.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(exported "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" sym "${line}")
  # AddressSanitizer's markers of instrumented globals and the bounds of the
  # fuzzer's coverage sections are not interface.
  if(NOT sym STREQUAL "" AND NOT sym MATCHES "^(__odr_asan|__start___sancov_|__stop___sancov_)")
    list(APPEND exported "${sym}")
  endif()
endforeach()
file(STRINGS ${EXPECTED} expected)
if(NOT exported OR NOT expected)
  message(FATAL_ERROR "no exports read from ${LIB} or no names in ${EXPECTED}")
endif()

set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "exports differ from ${EXPECTED}\n  missing: ${missing}\n  unexpected: ${extra}")
endif()

if(NEEDED OR NOT_NEEDED)
  execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${LIB}")
  endif()
  string(REPLACE "," ";" needed "${NEEDED}")
  foreach(n ${needed})
    string(REPLACE "." "\\." pattern "${n}")
    if(NOT dynamic MATCHES "NEEDED[^\n]*\\[${pattern}[^]]*\\]")
      message(FATAL_ERROR "${LIB} does not name ${n} as needed")
    endif()
  endforeach()
  string(REPLACE "," ";" not_needed "${NOT_NEEDED}")
  foreach(n ${not_needed})
    string(REPLACE "." "\\." pattern "${n}")
    if(dynamic MATCHES "NEEDED[^\n]*\\[${pattern}[^]]*\\]")
      message(FATAL_ERROR "${LIB} names ${n} as needed")
    endif()
  endforeach()
endif()
list(LENGTH exported count)
message(STATUS "${count} exports, exactly the names of ${EXPECTED}")
