# What the browser page is built with (Debian's emscripten): one self-contained
# phonsort.html, the program's WebAssembly inlined into the page (page.html) as base64,
# so that it opens from file:// as well as from any web server. The program's key waits
# and sleeps give the browser its turn through Asyncify.
set_target_properties(phonsort PROPERTIES SUFFIX .html)
set(phonsort_web_page ${CMAKE_CURRENT_SOURCE_DIR}/src/host/web/page.html)
set(phonsort_web_script ${CMAKE_CURRENT_SOURCE_DIR}/src/host/web/page.js)
target_link_options(phonsort PRIVATE
  -sASYNCIFY=1 -sSINGLE_FILE=1 -sENVIRONMENT=web -sALLOW_MEMORY_GROWTH=1 -sMINIFY_HTML=0
  -sEXPORTED_FUNCTIONS=_main,_malloc,_free -sEXPORTED_RUNTIME_METHODS=callMain,UTF8ToString
  --shell-file ${phonsort_web_page} --pre-js ${phonsort_web_script})
set_property(TARGET phonsort APPEND PROPERTY LINK_DEPENDS ${phonsort_web_page} ${phonsort_web_script})
# The page's policy names its own inline script and style by their hashes, once they are
# final (Debian's python3, which emscripten itself runs on).
add_custom_command(TARGET phonsort POST_BUILD
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/src/host/web/seal_page.py $<TARGET_FILE:phonsort>
  VERBATIM)
