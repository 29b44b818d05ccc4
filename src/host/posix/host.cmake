# What the Linux terminal host links with.
find_library(TINFO_LIBRARY NAMES tinfo REQUIRED)
find_package(Threads REQUIRED)
target_link_libraries(phonsort_host PUBLIC ${TINFO_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
# The C++ runtime is linked in: the program uses little of it, and a shared one alone
# would double its start-up work and resident memory.
target_link_options(phonsort PRIVATE -static-libstdc++ -static-libgcc)
# Only the libraries the program calls are loaded at its start (the maths library that the
# C++ runtime names is not), with the linker's optimised hash tables for the loader.
target_link_options(phonsort PRIVATE -Wl,-O1 -Wl,--as-needed)
