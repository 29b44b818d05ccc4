# What the Windows console host links with: only libraries every Windows has. Everything
# else (the C++ runtime, the thread library) is linked in, so that phonsort.exe runs on
# its own.
# The spooler's winspool.drv is not among them: the spooler helper alone loads it.
target_link_libraries(phonsort_host PUBLIC winmm ntdll)
target_compile_definitions(phonsort_host PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(phonsort PRIVATE -static)

# The version resource and the application manifest, compiled by windres into the .exe.
enable_language(RC)
set(phonsort_version_parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} 0)
list(JOIN phonsort_version_parts "," phonsort_version_commas)
list(JOIN phonsort_version_parts "." phonsort_file_version)
set(phonsort_description "phonsort: sorts and prints the BRIXEL dialing directory")
set(phonsort_manifest ${CMAKE_CURRENT_BINARY_DIR}/phonsort.manifest)
configure_file(packaging/windows/phonsort.manifest.in ${phonsort_manifest} @ONLY)
configure_file(packaging/windows/phonsort.rc.in ${CMAKE_CURRENT_BINARY_DIR}/phonsort.rc @ONLY)
target_sources(phonsort PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/phonsort.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/phonsort.rc PROPERTIES OBJECT_DEPENDS ${phonsort_manifest})

# The zip for Windows users: build-windows/phonsort-VERSION-win64.zip (make package-windows).
include(packaging/windows/zip.cmake)
