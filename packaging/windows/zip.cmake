# The zip for Windows users, built with the program: the stripped phonsort.exe, and
# LICENSE.txt, README.txt and MANUAL.txt as Windows text (UTF-8 with a byte order mark,
# CR LF). MANUAL.txt is the manual page's Windows text (groff, register windows=1).
find_program(PHONSORT_PYTHON_PROGRAM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(PHONSORT_GROFF_PROGRAM groff REQUIRED)
set(phonsort_zip_name phonsort-${PROJECT_VERSION}-win64)
set(phonsort_zip ${CMAKE_CURRENT_BINARY_DIR}/${phonsort_zip_name}.zip)
add_custom_command(OUTPUT ${phonsort_zip}
  COMMAND ${CMAKE_COMMAND} -E env STRIP_PROGRAM=${CMAKE_STRIP} PYTHON_PROGRAM=${PHONSORT_PYTHON_PROGRAM} GROFF_PROGRAM=${PHONSORT_GROFF_PROGRAM}
          bash ${PROJECT_SOURCE_DIR}/packaging/windows/make_zip.sh
          $<TARGET_FILE:phonsort> ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} ${phonsort_zip}
  DEPENDS phonsort ${PROJECT_SOURCE_DIR}/packaging/windows/make_zip.sh ${PROJECT_SOURCE_DIR}/packaging/windows/pack_zip.py
          ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
          ${PROJECT_SOURCE_DIR}/doc/phonsort.1 ${PROJECT_SOURCE_DIR}/LICENSE
  COMMENT "Packing ${phonsort_zip_name}.zip"
  VERBATIM)
add_custom_target(windows_zip ALL DEPENDS ${phonsort_zip})
