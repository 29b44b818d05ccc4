# What the Linux host links with: the POSIX host's libraries.
include(${CMAKE_CURRENT_SOURCE_DIR}/src/host/posix/host.cmake)
