# SPDX-License-Identifier: Apache-2.0
# The project version (project(... VERSION ...)) is the only source of the
# library's version: it becomes the shared library's SONAME and file name,
# the text UdiskVersion() returns, the tool's --version and, on Windows, the
# DLL's VERSIONINFO resource; the public header states it too (checked).
include(${CMAKE_CURRENT_LIST_DIR}/HeaderVersion.cmake)
udisk_check_header_version(${PROJECT_SOURCE_DIR}/include/udiskapi.h ${PROJECT_VERSION})
set(UDISK_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/udisk_version.h.in ${UDISK_GENERATED_DIR}/udisk_version.h @ONLY)
# For the exports, and for every program built from their sources.
target_include_directories(udisk_api_entries PRIVATE ${UDISK_GENERATED_DIR})
target_include_directories(udisk_core INTERFACE ${UDISK_GENERATED_DIR})
target_include_directories(udisk PRIVATE ${UDISK_GENERATED_DIR})

if(WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/src/platform/win32/dll/version.rc.in ${UDISK_GENERATED_DIR}/version.rc @ONLY)
  target_sources(udiskapi PRIVATE ${UDISK_GENERATED_DIR}/version.rc)
else()
  # libudiskapi.so.1 -> libudiskapi.so.1.0.0; programs record the major version.
  set_target_properties(udiskapi PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
