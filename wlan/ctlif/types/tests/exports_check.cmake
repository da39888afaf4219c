# Fails unless the library exports exactly its C families: every defined
# dynamic symbol carries one of the interface's prefixes.
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(count 0)
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" sym "${line}")
  if(sym STREQUAL "")
    continue()
  endif()
  if(NOT sym MATCHES "^(radioctl_|dB_to_radioctl_|dBm_to_radioctl_)")
    message(FATAL_ERROR "unexpected export: ${sym}")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
# 29 records with five operations and the rule's map-key compare.
if(count LESS 146)
  message(FATAL_ERROR "only ${count} exports")
endif()
message(STATUS "${count} exports, all of the interface's families")
