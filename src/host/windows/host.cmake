# What the Windows console host links with: only libraries every Windows has. Everything
# else (the C++ runtime, the thread library) is linked in, so that phonsort.exe runs on
# its own.
target_link_libraries(phonsort_host PUBLIC winmm winspool ntdll)
target_compile_definitions(phonsort_host PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(phonsort PRIVATE -static)
