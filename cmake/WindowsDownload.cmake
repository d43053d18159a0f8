# SPDX-License-Identifier: Apache-2.0
# The Windows download, UDiskApi-<version>-win32.zip in the build directory:
# one folder with the DLL, the tool, the header, the export table, import
# libraries for Microsoft's linker (UDiskApi.lib) and for MinGW
# (libUDiskApi.dll.a), the examples, a read-me, the licence and the notices.
#
# UDiskApi.lib is made from the export table by llvm-dlltool, which writes
# the short import members of Microsoft's format (as lib /def does): for
# each export the symbol _NAME, the name NAME imported from UDiskApi.dll
# (cdecl names carry only the underscore) and the ordinal as a hint.
find_program(UDISK_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(NOT UDISK_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool not found (Debian package llvm): it makes the download's UDiskApi.lib")
endif()

set(UDISK_DOWNLOAD_NAME UDiskApi-${PROJECT_VERSION}-win32)
set(UDISK_DOWNLOAD_ZIP ${CMAKE_BINARY_DIR}/${UDISK_DOWNLOAD_NAME}.zip)
set(_stage_root ${CMAKE_BINARY_DIR}/download)
set(_stage ${_stage_root}/${UDISK_DOWNLOAD_NAME})
set(_readme ${CMAKE_BINARY_DIR}/download-README.txt)
configure_file(${PROJECT_SOURCE_DIR}/tools/windows/download-README.txt ${_readme} @ONLY)
file(GLOB _examples CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.c)

add_custom_command(OUTPUT ${UDISK_DOWNLOAD_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage} ${UDISK_DOWNLOAD_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/examples
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:udiskapi> $<TARGET_FILE:udisk>
    ${PROJECT_SOURCE_DIR}/include/udiskapi.h ${CMAKE_BINARY_DIR}/UDiskApi.def ${_stage}/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:udiskapi> ${_stage}/libUDiskApi.dll.a
  COMMAND ${UDISK_LLVM_DLLTOOL} -m i386 -D UDiskApi.dll -d ${CMAKE_BINARY_DIR}/UDiskApi.def -l ${_stage}/UDiskApi.lib
  COMMAND ${CMAKE_COMMAND} -E copy ${_examples} ${_stage}/examples/
  COMMAND ${CMAKE_COMMAND} -E copy ${_readme} ${_stage}/README.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${_stage}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES ${_stage}/THIRD-PARTY-NOTICES.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${_stage_root}
    ${CMAKE_COMMAND} -E tar cf ${UDISK_DOWNLOAD_ZIP} --format=zip ${UDISK_DOWNLOAD_NAME}
  DEPENDS udiskapi udisk ${CMAKE_BINARY_DIR}/UDiskApi.def ${PROJECT_SOURCE_DIR}/include/udiskapi.h ${_examples}
    ${_readme} ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
  COMMENT "Making the Windows download ${UDISK_DOWNLOAD_NAME}.zip" VERBATIM)
add_custom_target(udisk_download ALL DEPENDS ${UDISK_DOWNLOAD_ZIP})
