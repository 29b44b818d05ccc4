# The Windows build's tests, run under Wine through CMAKE_CROSSCOMPILING_EMULATOR: the
# core's unit tests (tests/unit) and the Windows host's own. GoogleTest is built here with the cross compiler from Debian's source.
set(PHONSORT_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build with the cross compiler")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${PHONSORT_GTEST_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

file(GLOB windows_unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/*.cpp)
file(GLOB windows_host_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/unit/*.cpp)
add_executable(unit_tests ${windows_unit_sources} ${windows_host_tests} ${CMAKE_CURRENT_SOURCE_DIR}/shared/vt_screen.cpp)
target_compile_options(unit_tests PRIVATE ${phonsort_warnings} -Wno-missing-field-initializers)
target_compile_definitions(unit_tests PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_include_directories(unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit ${CMAKE_CURRENT_SOURCE_DIR}/shared
  ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(unit_tests PRIVATE phonsort_core phonsort_host gtest gtest_main)
target_link_options(unit_tests PRIVATE -static)
# One run of the whole list: Wine starts once, not once per test.
add_test(NAME windows.unit_tests COMMAND unit_tests)
set_tests_properties(windows.unit_tests PROPERTIES LABELS unit TIMEOUT 300)

# The zip for Windows users (built with the program): its files, their text, the .exe's
# version resource and manifest, and the zipped .exe's command line under Wine.
add_test(NAME windows.package COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/package.sh)
set_tests_properties(windows.package PROPERTIES LABELS script TIMEOUT 300
  ENVIRONMENT "WINDOWS_ZIP=${phonsort_zip};WINDOWS_EXE=$<TARGET_FILE:phonsort>;SOURCE_DIR=${PROJECT_SOURCE_DIR};VERSION=${PROJECT_VERSION}")

# The end-to-end runs' console that grows while the program runs.
add_executable(grow_console ${CMAKE_CURRENT_SOURCE_DIR}/windows/tools/grow_console.cpp)
target_compile_definitions(grow_console PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(grow_console PRIVATE -municode -static)

# The end-to-end runs' other phonsort, caught looking at who holds the lock.
add_executable(look_at_lock ${CMAKE_CURRENT_SOURCE_DIR}/windows/tools/look_at_lock.cpp)
target_compile_definitions(look_at_lock PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(look_at_lock PRIVATE -municode -static)

# The unit tests' spooler helper: the program's helper mode, or one that stalls or ends
# without an answer, as a test asks (tools/spooler_helper_stub.cpp).
add_executable(spooler_helper_stub ${CMAKE_CURRENT_SOURCE_DIR}/windows/tools/spooler_helper_stub.cpp)
target_compile_definitions(spooler_helper_stub PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_include_directories(spooler_helper_stub PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(spooler_helper_stub PRIVATE phonsort_host phonsort_core)
target_link_options(spooler_helper_stub PRIVATE -static)
add_dependencies(unit_tests spooler_helper_stub)
