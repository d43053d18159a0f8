# SPDX-License-Identifier: Apache-2.0
# Install rules: the library with its SONAME links, the header, the tool,
# pkg-config and CMake package files, the man pages, the udev rule, the
# completion scripts for bash, zsh and fish, the licence with the third-party
# notices, and the example programs.
# Directories come from GNUInstallDirs; `cmake --install B --prefix DIR`
# relocates everything.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(UDISK_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rule is installed (relative to the install prefix, or absolute)")
set(UDISK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/udiskapi)

# The header's directory as the build sees it; installed consumers get the
# include directory below the prefix.
set_property(TARGET udiskapi PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>")

install(TARGETS udiskapi EXPORT udiskapiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/udiskapi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The tool finds the library beside it in the prefix, wherever the prefix is,
# or else on the system's path; nothing points into the build tree. The tool
# of the build tree finds it beside itself ($ORIGIN). The installed tool is a
# twin linked from the same objects with the prefix's path built in: a tool
# whose path CMake rewrites at install time gets a build path padded for the
# rewrite, and the padding is an empty entry, which the loader takes as the
# current folder.
if(NOT WIN32)
  file(RELATIVE_PATH _udisk_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  add_executable(udisk_installed $<TARGET_OBJECTS:udisk>)
  target_link_libraries(udisk_installed PRIVATE $<TARGET_PROPERTY:udisk,LINK_LIBRARIES>)
  set_target_properties(udisk_installed PROPERTIES OUTPUT_NAME udisk
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/installed
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/${_udisk_bin_to_lib}")
  install(TARGETS udisk_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
else()
  install(TARGETS udisk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# pkg-config: written at install time, so that it names the prefix actually
# installed to (--prefix, or the packaging prefix with DESTDIR).
install(CODE "
  set(UDISK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(UDISK_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(UDISK_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  foreach(_dir UDISK_PC_LIBDIR UDISK_PC_INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${\${_dir}}\")
      set(\${_dir} \"\\\${prefix}/\${\${_dir}}\")
    endif()
  endforeach()
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(_udisk_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/udiskapi.pc\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
    set(_udisk_pc \"\$ENV{DESTDIR}${CMAKE_INSTALL_LIBDIR}/pkgconfig/udiskapi.pc\")
  endif()
  message(STATUS \"Installing: \${_udisk_pc}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/udiskapi.pc.in\" \"\${_udisk_pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_udisk_pc}\")
" COMPONENT development)

if(NOT WIN32)
  # udisk(1), compressed as Debian installs it.
  find_program(UDISK_GZIP gzip)
  set(_udisk_man_page ${PROJECT_SOURCE_DIR}/doc/udisk.1)
  if(UDISK_GZIP)
    set(_udisk_man_page ${CMAKE_CURRENT_BINARY_DIR}/doc/udisk.1.gz)
    add_custom_command(OUTPUT ${_udisk_man_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
      COMMAND ${UDISK_GZIP} -9nc ${PROJECT_SOURCE_DIR}/doc/udisk.1 > ${_udisk_man_page}
      DEPENDS ${PROJECT_SOURCE_DIR}/doc/udisk.1 VERBATIM)
  endif()
  add_custom_target(udisk_man_pages ALL DEPENDS ${_udisk_man_page})
  install(FILES ${_udisk_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

  # udiskapi(3) and a page for every export, made from the header's contract
  # comments and doc/man3/examples/ (doc/man3/README.md): into man/man3 for
  # the tests (man -M build/man 3 cmdLogin), and compressed, with a link for
  # each further function of a page, for installing.
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    file(GLOB _udisk_man_examples CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/man3/examples/*.c)
    set(_udisk_api_pages ${CMAKE_CURRENT_BINARY_DIR}/man/pages.stamp)
    add_custom_command(OUTPUT ${_udisk_api_pages}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/doc/man3/make_pages.py
        --out ${CMAKE_CURRENT_BINARY_DIR}/man --gzip ${CMAKE_CURRENT_BINARY_DIR}/man-installed/man3
        ${PROJECT_SOURCE_DIR}/include/udiskapi.h ${UDISK_DEF_FILE} ${PROJECT_SOURCE_DIR}/doc/udiskapi.3
        ${PROJECT_SOURCE_DIR}/doc/man3/examples
      COMMAND ${CMAKE_COMMAND} -E touch ${_udisk_api_pages}
      DEPENDS ${PROJECT_SOURCE_DIR}/doc/man3/make_pages.py ${PROJECT_SOURCE_DIR}/include/udiskapi.h ${UDISK_DEF_FILE}
        ${PROJECT_SOURCE_DIR}/doc/udiskapi.3 ${_udisk_man_examples}
      COMMENT "Making the udiskapi(3) pages" VERBATIM)
    add_custom_target(udisk_api_pages ALL DEPENDS ${_udisk_api_pages})
    install(DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man-installed/man3/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
      COMPONENT development)
  else()
    message(STATUS "python3 not found: udiskapi(3) is installed without the pages of the exports")
    install(FILES ${PROJECT_SOURCE_DIR}/doc/udiskapi.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
  endif()

  # Seat access to the device's nodes.
  install(FILES ${PROJECT_SOURCE_DIR}/udev/70-udiskapi.rules DESTINATION ${UDISK_UDEV_RULES_DIR} COMPONENT runtime)
endif()

# The completion scripts for bash, zsh and fish, made by the built tool from
# its command table, each where its shell loads it on demand: the folder the
# shell's pkg-config file names (bash-completion's and fish's
# completionsdir), taken relative to that file's prefix so that it follows
# the prefix installed to (--prefix, the package's /usr), else the usual
# place below the prefix (zsh has no pkg-config file: site-functions).
if(NOT WIN32)
  find_package(PkgConfig QUIET)
  # udisk_completion_dir(VAR PACKAGE DEFAULT DOC): the cache variable VAR.
  function(udisk_completion_dir var package default doc)
    set(_dir ${default})
    if(PKG_CONFIG_FOUND AND package)
      pkg_get_variable(_pc_dir ${package} completionsdir)
      pkg_get_variable(_pc_prefix ${package} prefix)
      if(_pc_dir)
        set(_dir ${_pc_dir})
        string(FIND "${_pc_dir}" "${_pc_prefix}/" _at)
        if(_pc_prefix AND _at EQUAL 0)
          string(LENGTH "${_pc_prefix}/" _length)
          string(SUBSTRING "${_pc_dir}" ${_length} -1 _dir)
        endif()
      endif()
    endif()
    set(${var} ${_dir} CACHE STRING "${doc} (relative to the install prefix, or absolute)")
  endfunction()
  udisk_completion_dir(UDISK_BASH_COMPLETION_DIR bash-completion ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    "Where the bash completion script is installed")
  udisk_completion_dir(UDISK_ZSH_COMPLETION_DIR "" ${CMAKE_INSTALL_DATADIR}/zsh/site-functions
    "Where the zsh completion function _udisk is installed")
  udisk_completion_dir(UDISK_FISH_COMPLETION_DIR fish ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
    "Where the fish completion script udisk.fish is installed")
  if(CMAKE_CROSSCOMPILING)
    message(STATUS "cross compiling: the completion scripts are not made (they need the built udisk to run)")
  else()
    set(_udisk_completions)
    foreach(_shell_file bash:udisk zsh:_udisk fish:udisk.fish)
      string(REPLACE ":" ";" _shell_file ${_shell_file})
      list(GET _shell_file 0 _shell)
      list(GET _shell_file 1 _file)
      string(TOUPPER ${_shell} _SHELL)
      set(_script ${CMAKE_CURRENT_BINARY_DIR}/completions/${_shell}/${_file})
      add_custom_command(OUTPUT ${_script}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/completions/${_shell}
        COMMAND udisk completion ${_shell} > ${_script}
        DEPENDS udisk VERBATIM)
      list(APPEND _udisk_completions ${_script})
      install(FILES ${_script} DESTINATION ${UDISK_${_SHELL}_COMPLETION_DIR} COMPONENT runtime)
    endforeach()
    add_custom_target(udisk_completions ALL DEPENDS ${_udisk_completions})
  endif()
endif()

# The licence and the notices of the software the binaries carry; the example
# programs with their CMake file, which builds them against the installed tree.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)

# CMake package: find_package(udiskapi) gives udiskapi::udiskapi.
install(EXPORT udiskapiTargets NAMESPACE udiskapi:: DESTINATION ${UDISK_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/udiskapiConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/udiskapiConfig.cmake INSTALL_DESTINATION ${UDISK_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/udiskapiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/udiskapiConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/udiskapiConfigVersion.cmake
  DESTINATION ${UDISK_CMAKE_PACKAGE_DIR} COMPONENT development)
