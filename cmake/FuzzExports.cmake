# SPDX-License-Identifier: Apache-2.0
# The exports a fuzz target must drive: every built line of the .def ("NAME @N";
# ";reserved" lines are not exports yet), except those the exempt file lists as
# "NAME: reason", one per line ('#' starts a comment line). Writes a table for
# the C++ preprocessor:
#   UDISK_FUZZ_EXPORT(NAME, ORDINAL)           an export the target must drive
#   UDISK_FUZZ_EXEMPT(NAME, ORDINAL, "reason") an export it leaves alone
# An exempt line without a reason, for a name that is no export, or twice is an error.
function(udisk_write_fuzz_exports path def_file exempt_file)
  file(STRINGS ${def_file} def_lines)
  set(names)
  foreach(line IN LISTS def_lines)
    if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
      list(APPEND names ${CMAKE_MATCH_1})
      set(ordinal_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    endif()
  endforeach()

  file(STRINGS ${exempt_file} exempt_lines)
  set(exempt)
  foreach(line IN LISTS exempt_lines)
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*:[ \t]*([^ \t].*)$")
      message(FATAL_ERROR "${exempt_file}: '${line}' is not 'NAME: reason'")
    endif()
    set(name ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" reason)
    if(NOT name IN_LIST names)
      message(FATAL_ERROR "${exempt_file}: ${name} is not an export of ${def_file}")
    endif()
    if(name IN_LIST exempt)
      message(FATAL_ERROR "${exempt_file}: ${name} is listed twice")
    endif()
    list(APPEND exempt ${name})
    string(REPLACE "\\" "\\\\" reason "${reason}")
    string(REPLACE "\"" "\\\"" reason "${reason}")
    set(reason_${name} "${reason}")
  endforeach()

  set(text "// Generated from ${def_file} and ${exempt_file}.\n")
  foreach(name IN LISTS names)
    if(name IN_LIST exempt)
      string(APPEND text "UDISK_FUZZ_EXEMPT(${name}, ${ordinal_${name}}, \"${reason_${name}}\")\n")
    else()
      string(APPEND text "UDISK_FUZZ_EXPORT(${name}, ${ordinal_${name}})\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${path} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_file} ${exempt_file})
endfunction()
