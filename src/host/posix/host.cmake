# What the POSIX terminal host links with.
# The terminal library: terminfo alone (libtinfo) where the system has it apart, as Debian
# does; otherwise curses as CMake finds it (macOS, a BSD), which holds terminfo's calls too.
find_library(TINFO_LIBRARY NAMES tinfo)
if(TINFO_LIBRARY)
  set(phonsort_terminal_libraries ${TINFO_LIBRARY})
else()
  find_package(Curses REQUIRED)
  set(phonsort_terminal_libraries ${CURSES_LIBRARIES})
  target_include_directories(phonsort_host PRIVATE ${CURSES_INCLUDE_DIRS})
endif()
find_package(Threads REQUIRED)
target_link_libraries(phonsort_host PUBLIC ${phonsort_terminal_libraries} Threads::Threads ${CMAKE_DL_LIBS})

# The portable host built on Linux: glibc's names that other systems lack do not compile.
if(PHONSORT_HOST STREQUAL "posix" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(phonsort_host PRIVATE
    -include ${CMAKE_CURRENT_SOURCE_DIR}/src/host/posix/portable/linux_only_names.h)
endif()

# The C++ runtime is linked in: the program uses little of it, and a shared one alone
# would double its start-up work and resident memory. Only the libraries the program calls
# are loaded at its start (the maths library that the C++ runtime names is not), with the
# linker's optimised hash tables for the loader. Each where the compiler and linker take it
# (GCC's driver, GNU ld or one that speaks its options).
include(CheckLinkerFlag)
check_linker_flag(CXX "-static-libstdc++;-static-libgcc" PHONSORT_LINKS_RUNTIME_STATICALLY)
if(PHONSORT_LINKS_RUNTIME_STATICALLY)
  target_link_options(phonsort PRIVATE -static-libstdc++ -static-libgcc)
endif()
check_linker_flag(CXX "LINKER:-O1,--as-needed" PHONSORT_LINKER_HAS_AS_NEEDED)
if(PHONSORT_LINKER_HAS_AS_NEEDED)
  target_link_options(phonsort PRIVATE -Wl,-O1 -Wl,--as-needed)
endif()
