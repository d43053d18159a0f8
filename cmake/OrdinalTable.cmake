# SPDX-License-Identifier: Apache-2.0
# A C++ table of every ordinal line of the .def, built or reserved:
# { ordinal, "NAME", built }.
function(udisk_write_ordinal_table path def_file)
  file(STRINGS ${def_file} lines)
  set(text "// Generated from UDiskApi.def.\n")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
      string(APPEND text "{${CMAKE_MATCH_2}, \"${CMAKE_MATCH_1}\", true},\n")
    elseif(line MATCHES "^;reserved[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
      string(APPEND text "{${CMAKE_MATCH_2}, \"${CMAKE_MATCH_1}\", false},\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${path} CONTENT "${text}" @ONLY)
endfunction()
