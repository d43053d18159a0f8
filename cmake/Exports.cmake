# SPDX-License-Identifier: Apache-2.0
# Reads the export names of the .def file: every "NAME @N" line that is not
# commented out (reserved ordinals are not built yet).
function(udisk_read_exports def_file out_var)
  file(STRINGS ${def_file} lines)
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

function(udisk_write_version_script path names)
  set(text "{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT ${path} CONTENT "${text}" @ONLY)
endfunction()

# The .def the linker reads: the source file without its comment lines.
function(udisk_write_def path def_file)
  file(STRINGS ${def_file} lines)
  set(text "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^;")
      string(APPEND text "${line}\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${path} CONTENT "${text}" @ONLY)
endfunction()
