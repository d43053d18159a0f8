# SPDX-License-Identifier: Apache-2.0
# The Debian symbols file of libudiskapi (debian/libudiskapi<MAJOR>.symbols)
# against the export table: each export with the first version that has it.
#   cmake -DDEF_FILE=src/api/UDiskApi.def -DSYMBOLS=debian/libudiskapi1.symbols
#         -DVERSION=1.0.0 [-DUPDATE=ON] -P cmake/DebianSymbols.cmake
# Without UPDATE it fails, saying what differs and how to mend it, unless the
# file lists exactly the exports of the table. With UPDATE it rewrites the
# file: entries kept with their versions, new exports added with VERSION,
# exports no longer in the table dropped.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/Exports.cmake)
foreach(_required DEF_FILE SYMBOLS VERSION)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "DebianSymbols.cmake needs -D${_required}=...")
  endif()
endforeach()
get_filename_component(DEF_FILE ${DEF_FILE} ABSOLUTE)
get_filename_component(SYMBOLS ${SYMBOLS} ABSOLUTE)
string(REGEX MATCH "^[0-9]+" _major "${VERSION}")
set(_header "libudiskapi.so.${_major} libudiskapi${_major} #MINVER#")
set(_meta "* Build-Depends-Package: libudiskapi-dev")

udisk_read_exports(${DEF_FILE} _exports)

# The file's entries: " NAME@Base VERSION".
set(_listed)
set(_first_line "")
if(EXISTS ${SYMBOLS})
  file(STRINGS ${SYMBOLS} _first_line LIMIT_COUNT 1)
  file(STRINGS ${SYMBOLS} _lines)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^ ([A-Za-z_][A-Za-z0-9_]*)@Base ([^ ]+)$")
      list(APPEND _listed ${CMAKE_MATCH_1})
      set(_since_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    endif()
  endforeach()
endif()

set(_missing ${_exports})
if(_listed)
  list(REMOVE_ITEM _missing ${_listed})
endif()
set(_extra ${_listed})
if(_exports)
  list(REMOVE_ITEM _extra ${_exports})
endif()

if(UPDATE)
  set(_names ${_exports})
  list(SORT _names)
  set(_text "${_header}\n${_meta}\n")
  foreach(_name IN LISTS _names)
    if(NOT DEFINED _since_${_name})
      set(_since_${_name} ${VERSION})
    endif()
    string(APPEND _text " ${_name}@Base ${_since_${_name}}\n")
  endforeach()
  file(WRITE ${SYMBOLS} "${_text}")
  list(LENGTH _names _count)
  message(STATUS "${SYMBOLS}: ${_count} symbols (added: ${_missing}; dropped: ${_extra})")
  return()
endif()

set(_problems "")
if(NOT _first_line STREQUAL _header)
  string(APPEND _problems "  its first line is '${_first_line}', not '${_header}'\n")
endif()
if(_missing)
  string(REPLACE ";" " " _list "${_missing}")
  string(APPEND _problems "  exports it does not list: ${_list}\n")
endif()
if(_extra)
  string(REPLACE ";" " " _list "${_extra}")
  string(APPEND _problems "  names it lists that are no longer exported: ${_list} (programs built against "
    "them no longer load: that needs a new SONAME, not only this file)\n")
endif()
if(_problems)
  file(RELATIVE_PATH _def_shown ${CMAKE_CURRENT_LIST_DIR}/.. ${DEF_FILE})
  file(RELATIVE_PATH _symbols_shown ${CMAKE_CURRENT_LIST_DIR}/.. ${SYMBOLS})
  message(FATAL_ERROR "${_symbols_shown} is not in step with ${_def_shown}:\n${_problems}"
    "To bring it in step (new exports get version ${VERSION}), run in the source tree:\n"
    "  cmake -DDEF_FILE=${_def_shown} -DSYMBOLS=${_symbols_shown} -DVERSION=${VERSION} -DUPDATE=ON "
    "-P cmake/DebianSymbols.cmake\n"
    "and commit the file.")
endif()
list(LENGTH _exports _count)
message(STATUS "${_count} exports listed in ${SYMBOLS}")
