# SPDX-License-Identifier: Apache-2.0
# The public header states the version for the preprocessor
# (UDISKAPI_VERSION_MAJOR, _MINOR, _PATCH); the header is installed as it is
# in the source tree, so it is checked against project() rather than made
# from it. A header that says another version stops the configuration.
#
# Also a script, for the test that a differing header is refused:
#   cmake -DHEADER=udiskapi.h -DVERSION=1.0.0 -P HeaderVersion.cmake

function(udisk_check_header_version header version)
  file(READ ${header} _text)
  string(REGEX MATCHALL "#define UDISKAPI_VERSION_(MAJOR|MINOR|PATCH) +([0-9]+)" _defines "${_text}")
  set(_found "")
  foreach(_part MAJOR MINOR PATCH)
    if(NOT _text MATCHES "#define UDISKAPI_VERSION_${_part} +([0-9]+)")
      message(FATAL_ERROR "${header} does not define UDISKAPI_VERSION_${_part}")
    endif()
    list(APPEND _found ${CMAKE_MATCH_1})
  endforeach()
  list(LENGTH _defines _count)
  if(NOT _count EQUAL 3)
    message(FATAL_ERROR "${header} defines the UDISKAPI_VERSION_ numbers more than once")
  endif()
  string(REPLACE ";" "." _found "${_found}")
  if(NOT _found STREQUAL version)
    message(FATAL_ERROR "${header} says version ${_found}, project() says ${version}: "
      "change UDISKAPI_VERSION_MAJOR, _MINOR and _PATCH with the project version")
  endif()
  string(REPLACE "." ";" _parts "${version}")
  list(GET _parts 1 _minor)
  list(GET _parts 2 _patch)
  if(_minor GREATER 99 OR _patch GREATER 99)
    message(FATAL_ERROR "version ${version}: UDISKAPI_VERSION_NUMBER holds minor and patch numbers below 100")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  udisk_check_header_version(${HEADER} ${VERSION})
endif()
