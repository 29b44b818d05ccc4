# What the Linux host links with: the POSIX host's libraries. Linux's access lists, which
# tell who may write the directory file as the kernel does, are read with libacl
# (libacl1-dev for its header), loaded when a list is first read; so the package names it.
include(${CMAKE_CURRENT_SOURCE_DIR}/src/host/posix/host.cmake)
find_path(ACL_INCLUDE_DIR NAMES acl/libacl.h REQUIRED)
target_include_directories(phonsort_host PUBLIC ${ACL_INCLUDE_DIR})
set(PHONSORT_PACKAGE_DEPENDS "libacl1 (>= 2.2.23)")
