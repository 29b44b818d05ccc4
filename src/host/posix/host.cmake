# What the Linux terminal host links with.
# The terminfo library is linked in, as the C++ runtime is: a shared library costs every
# start its mapping, its relocations and its symbol lookups, for the few calls the
# program makes into it. The C library stays shared, for dlopen of the sound and spooler
# libraries; a static-pie link would break that.
find_library(TINFO_LIBRARY NAMES libtinfo.a tinfo REQUIRED)
find_package(Threads REQUIRED)
target_link_libraries(phonsort_host PUBLIC ${TINFO_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
# The C++ runtime is linked in: the program uses little of it, and a shared one alone
# would double its start-up work and resident memory.
target_link_options(phonsort PRIVATE -static-libstdc++ -static-libgcc)
