# SPDX-License-Identifier: Apache-2.0
# The layers of src/ as targets of their own. Sources name headers from the
# folder up ("transport/transfer.h"), so `src` itself is on no layer's
# include path: each layer sees a folder of its own in the build tree
# (layers/<folder>/<folder> -> src/<folder>), and a layer that uses another
# gets that one's folder through the link. An include of a layer that is not
# declared finds no file and fails the build.
#
#   udisk_layer(TARGET FOLDER folder [STATIC|OBJECT|INTERFACE]
#               [SOURCES file...]
#               [USES layer...]      layers its sources include
#               [EXPOSES layer...]   layers its own headers include (their users see them too)
#               [LIBRARIES lib...])  other libraries, passed on to its users
#
# A layer is named by its folder; "header" is the public header
# (include/udiskapi.h) as the library itself includes it. The main header of
# each folder says in words what the layer uses; CMakeLists.txt declares it
# for the build, and tests/CMakeLists.txt probes that the build holds to it.

set(UDISK_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# The public header, for the layers of the library: its declarations are
# definitions there (UDISK_BUILDING_LIBRARY), as they are for the exports.
add_library(udisk_layer_header INTERFACE)
target_include_directories(udisk_layer_header INTERFACE ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(udisk_layer_header INTERFACE UDISK_BUILDING_LIBRARY)
set_property(GLOBAL PROPERTY UDISK_LAYER_TARGET_header udisk_layer_header)

function(udisk_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 L "STATIC;OBJECT;INTERFACE" "FOLDER" "SOURCES;USES;EXPOSES;LIBRARIES")
  if(L_UNPARSED_ARGUMENTS OR NOT L_FOLDER)
    message(FATAL_ERROR "udisk_layer(${target}): unknown arguments '${L_UNPARSED_ARGUMENTS}' or no FOLDER")
  endif()
  set(root ${UDISK_LAYER_ROOT}/${L_FOLDER})
  set(link ${root}/${L_FOLDER})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} target_now)
    if(NOT target_now STREQUAL "${PROJECT_SOURCE_DIR}/src/${L_FOLDER}")
      file(REMOVE ${link})  # a build tree configured from another source tree
    endif()
  endif()
  if(NOT IS_SYMLINK ${link})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${L_FOLDER} ${link} SYMBOLIC)
  endif()

  if(L_INTERFACE)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
  else()
    if(L_OBJECT)
      add_library(${target} OBJECT ${L_SOURCES})
    else()
      add_library(${target} STATIC ${L_SOURCES})
    endif()
    target_include_directories(${target} PUBLIC ${root})
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()

  set(scope_uses PRIVATE)
  set(scope_exposes PUBLIC)
  if(L_INTERFACE)
    set(scope_uses INTERFACE)
    set(scope_exposes INTERFACE)
  endif()
  foreach(kind uses exposes)
    string(TOUPPER ${kind} list)
    foreach(layer IN LISTS L_${list})
      get_property(used GLOBAL PROPERTY UDISK_LAYER_TARGET_${layer})
      if(NOT used)
        message(FATAL_ERROR "udisk_layer(${target}): no layer '${layer}' declared before it")
      endif()
      target_link_libraries(${target} ${scope_${kind}} ${used})
    endforeach()
  endforeach()
  if(L_LIBRARIES)
    target_link_libraries(${target} ${scope_exposes} ${L_LIBRARIES})
  endif()
  # What the layer's sources see, for the test that a wrong include fails.
  set(property INCLUDE_DIRECTORIES)
  if(L_INTERFACE)
    set(property INTERFACE_INCLUDE_DIRECTORIES)
  endif()
  file(GENERATE OUTPUT ${UDISK_LAYER_ROOT}/${L_FOLDER}.includes
    CONTENT "$<JOIN:$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${target},${property}>>,\n>\n")
  set_property(GLOBAL PROPERTY UDISK_LAYER_TARGET_${L_FOLDER} ${target})
  set_property(GLOBAL APPEND PROPERTY UDISK_LAYERS ${L_FOLDER})
endfunction()
