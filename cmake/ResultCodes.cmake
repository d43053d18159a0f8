# SPDX-License-Identifier: Apache-2.0
# A C++ list of the result-code macros of the public header, one
# { MACRO, "MACRO" } line each, so that tests cover every code the header
# defines, including one added later.
function(udisk_write_result_code_list path header)
  file(STRINGS ${header} lines REGEX "^#define UDISK_(OK|E_[A-Z0-9_]+)[ \t]")
  set(text "// Generated from udiskapi.h.\n")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#define (UDISK_[A-Z0-9_]+)[ \t]")
      string(APPEND text "{${CMAKE_MATCH_1}, \"${CMAKE_MATCH_1}\"},\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${path} CONTENT "${text}" @ONLY)
endfunction()
