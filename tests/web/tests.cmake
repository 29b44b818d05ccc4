# The browser page's unit tests, built with emscripten and run under node: the core's unit
# tests (tests/unit, but for the real-file scratch folder the page never uses) and the
# page host's pure parts. GoogleTest is built here from Debian's source with em++.
set(PHONSORT_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build with em++")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${PHONSORT_GTEST_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

file(GLOB web_unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/*.cpp)
list(FILTER web_unit_sources EXCLUDE REGEX ".*/scratch_folder_test\\.cpp$")
file(GLOB web_host_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/web/unit/*.cpp)
# The page host's parts that need no page: its key map and its files.
add_executable(unit_tests ${web_unit_sources} ${web_host_tests} ${CMAKE_CURRENT_SOURCE_DIR}/shared/vt_screen.cpp
  ${PROJECT_SOURCE_DIR}/src/host/web/key_map.cpp ${PROJECT_SOURCE_DIR}/src/host/web/memory_storage.cpp
  ${PROJECT_SOURCE_DIR}/src/host/cp437.cpp ${PROJECT_SOURCE_DIR}/src/host/shared/printer_setting.cpp)
# The fakes keep file offsets in 64 bits and index strings with them; size_t is 32 bits here.
target_compile_options(unit_tests PRIVATE ${phonsort_warnings} -Wno-missing-field-initializers -Wno-shorten-64-to-32)
target_include_directories(unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit ${CMAKE_CURRENT_SOURCE_DIR}/shared
  ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(unit_tests PRIVATE phonsort_core gtest gtest_main)
# One file: node 20 would fetch a separate .wasm, which its fetch cannot do from a path.
target_link_options(unit_tests PRIVATE -sENVIRONMENT=node -sALLOW_MEMORY_GROWTH=1 -sNODERAWFS=1 -sSINGLE_FILE=1)
find_program(NODE_PROGRAM node REQUIRED)
add_test(NAME web.unit_tests COMMAND ${NODE_PROGRAM} $<TARGET_FILE:unit_tests>)
set_tests_properties(web.unit_tests PROPERTIES LABELS unit TIMEOUT 300)
