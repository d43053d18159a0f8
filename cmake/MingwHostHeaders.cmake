# SPDX-License-Identifier: Apache-2.0
# Header-only libraries for the mingw cross build. Their host package
# configurations point at /usr/include, which must never reach the cross
# compiler's include path (the host C library's headers live there), so
# each library's own header folder is staged under the build tree.
function(udisk_host_header_library target header)
  find_path(_dir ${header} PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT _dir)
    message(FATAL_ERROR "${header} not found: install the library's Debian package")
  endif()
  string(REGEX REPLACE "/.*" "" top ${header})
  set(staged ${CMAKE_BINARY_DIR}/host-headers/${target})
  file(MAKE_DIRECTORY ${staged})
  file(CREATE_LINK ${_dir}/${top} ${staged}/${top} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${staged})
  unset(_dir CACHE)
endfunction()
