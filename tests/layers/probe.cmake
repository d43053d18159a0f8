# SPDX-License-Identifier: Apache-2.0
# Compiles a source that includes HEADER with the include folders of a
# layer (INCLUDES: one folder a line, as the build writes them) and checks
# the outcome: EXPECT "allowed" compiles; "refused" fails because the
# compiler finds no such header, and for no other reason.
#   cmake -DCOMPILER=c++ -DINCLUDES=layers/hidden.includes -DHEADER=sm2/channel.h
#         -DEXPECT=refused -DWORK=dir -P probe.cmake
foreach(var COMPILER INCLUDES HEADER EXPECT WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "probe.cmake: ${var} is not set")
  endif()
endforeach()
file(STRINGS ${INCLUDES} folders)
set(flags)
foreach(folder IN LISTS folders)
  list(APPEND flags "-I${folder}")
endforeach()
file(MAKE_DIRECTORY ${WORK})
string(MAKE_C_IDENTIFIER "${HEADER}" stem)
set(source ${WORK}/${stem}.cpp)
file(WRITE ${source} "#include \"${HEADER}\"\n")
execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${flags} ${source}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
get_filename_component(layer ${INCLUDES} NAME_WE)
if(EXPECT STREQUAL "allowed")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the ${layer} layer could not include ${HEADER}:\n${out}")
  endif()
elseif(EXPECT STREQUAL "refused")
  if(result EQUAL 0)
    message(FATAL_ERROR "the ${layer} layer included ${HEADER}, which it does not declare")
  endif()
  string(REPLACE "." "\\." pattern "${HEADER}")
  # gcc: "x.h: No such file or directory"; clang: "'x.h' file not found".
  if(NOT out MATCHES "${pattern}'?:? (No such file or directory|file not found)")
    message(FATAL_ERROR "the ${layer} layer failed on ${HEADER} for another reason:\n${out}")
  endif()
else()
  message(FATAL_ERROR "probe.cmake: EXPECT is allowed or refused, not '${EXPECT}'")
endif()
