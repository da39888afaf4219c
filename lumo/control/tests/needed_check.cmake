# Fails unless the program names no library but the C library (and, in
# sanitizer builds, the sanitizers' runtimes) as needed.
# Run as: cmake -DREADELF=<readelf> -DPROGRAM=<file> -P needed_check.cmake
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "NEEDED[^\n]*\\[[^]]*\\]" lines "${dynamic}")
foreach(line ${lines})
  string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" lib "${line}")
  if(NOT lib MATCHES "^(libc\\.so|lib[atu]san\\.so|libubsan\\.so)")
    message(FATAL_ERROR "${PROGRAM} needs ${lib}: only the C library is allowed")
  endif()
endforeach()
message(STATUS "${PROGRAM} needs the C library only")
