# SPDX-License-Identifier: Apache-2.0
# The udisk tool's own system files, one per operating system, and its own
# use of OpenSSL (PEM key files).
if(WIN32)
  set(UDISK_TOOL_OS_SOURCES tools/udisk/os/win32.cpp)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(UDISK_TOOL_OS_SOURCES tools/udisk/os/linux.cpp)
else()
  message(FATAL_ERROR "the udisk tool has no system files for ${CMAKE_SYSTEM_NAME} (tools/udisk/os/)")
endif()
target_sources(udisk PRIVATE ${UDISK_TOOL_OS_SOURCES})
target_include_directories(udisk PRIVATE ${PROJECT_SOURCE_DIR}/tools/udisk)
target_link_libraries(udisk PRIVATE OpenSSL::Crypto)
if(WIN32)
  # Drive letters to USB ids: SetupAPI and the configuration manager.
  target_link_libraries(udisk PRIVATE setupapi cfgmgr32)
endif()
