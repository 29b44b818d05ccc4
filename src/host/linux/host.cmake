# What the Linux host links with: the POSIX host's libraries, and Linux's access lists
# (libacl1-dev), to tell who may write the directory file as the kernel does.
include(${CMAKE_CURRENT_SOURCE_DIR}/src/host/posix/host.cmake)
find_library(ACL_LIBRARY NAMES acl REQUIRED)
find_path(ACL_INCLUDE_DIR NAMES acl/libacl.h REQUIRED)
target_include_directories(phonsort_host PUBLIC ${ACL_INCLUDE_DIR})
target_link_libraries(phonsort_host PUBLIC ${ACL_LIBRARY})
