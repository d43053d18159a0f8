# SPDX-License-Identifier: Apache-2.0
# Cross toolchain for the 32-bit Windows build: i686 mingw-w64, posix threads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_udisk_triplet i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_udisk_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_udisk_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_udisk_triplet}-windres)
set(CMAKE_AR ${_udisk_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_udisk_triplet}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${_udisk_triplet}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_udisk_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Package configurations are located explicitly (GTest_DIR) or replaced by
# the project's own targets; host packages must not leak into the build.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine, through the project's wrapper (headless,
# the project's prefix).
get_filename_component(_udisk_wine_run ${CMAKE_CURRENT_LIST_DIR}/../tools/windows/wine-run.sh ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_udisk_wine_run})
