# SPDX-License-Identifier: Apache-2.0
cmake_minimum_required(VERSION 3.16)
project(udiskapi_consumer C)
find_package(udiskapi @MAJOR@ REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE udiskapi::udiskapi)
