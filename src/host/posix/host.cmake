# What the POSIX terminal host links with.
find_library(TINFO_LIBRARY NAMES tinfo REQUIRED)
# POSIX access lists (libacl1-dev), to tell who may write the directory file as the kernel does.
find_library(ACL_LIBRARY NAMES acl REQUIRED)
find_path(ACL_INCLUDE_DIR NAMES acl/libacl.h REQUIRED)
find_package(Threads REQUIRED)
target_include_directories(phonsort_host PUBLIC ${ACL_INCLUDE_DIR})
target_link_libraries(phonsort_host PUBLIC ${TINFO_LIBRARY} ${ACL_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
# The C++ runtime is linked in: the program uses little of it, and a shared one alone
# would double its start-up work and resident memory.
target_link_options(phonsort PRIVATE -static-libstdc++ -static-libgcc)
