# Builds one dashboard page as one self-contained document:
#   <link rel="stylesheet" href="NAME.css">        → <style>…</style>
#   <script type="module" src="ENTRY"></script>    → <script type="module">BUNDLE</script>
# The page names only its entry module (so it also loads unbuilt from ui/src); BUNDLE is that
# module with everything it imports, built by esbuild into the file BUNDLE.
# Usage: cmake -DESBUILD=… -DSRC_DIR=… -DPAGE=x.html -DENTRY=x.js -DBUNDLE=… -DOUT=… -P inline.cmake
# No --target: the syntax stays as written. esbuild writes "</script" in strings as "<\/script".
execute_process(COMMAND ${ESBUILD} ${SRC_DIR}/${ENTRY} --bundle --format=esm --charset=utf8 --log-level=warning
                        --outfile=${BUNDLE}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
# A warning fails the build too: they name real faults (an import of a name nobody exports).
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "esbuild could not bundle ${ENTRY} of ${PAGE} cleanly:\n${err}")
endif()
file(READ ${SRC_DIR}/${PAGE} html)
string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"[A-Za-z0-9_.-]+\\.css\">" links "${html}")
foreach(tag IN LISTS links)
  string(REGEX REPLACE ".*href=\"([^\"]+)\".*" "\\1" name "${tag}")
  file(READ ${SRC_DIR}/${name} body)
  string(REPLACE "${tag}" "<style>\n${body}</style>" html "${html}")
endforeach()
string(REGEX MATCHALL "<script[^>]*>" scripts "${html}")
set(entry_tag "<script type=\"module\" src=\"${ENTRY}\">")
if(NOT scripts STREQUAL entry_tag)
  message(FATAL_ERROR "${PAGE} must load exactly one script, its entry ${entry_tag}; found: ${scripts}")
endif()
file(READ ${BUNDLE} bundle)
if(bundle MATCHES "</script")
  message(FATAL_ERROR "the bundle of ${PAGE} holds \"</script\" and would end its tag early")
endif()
# Inserted after the tag checks, so that text inside the bundle is never taken for a tag.
string(REPLACE "${entry_tag}</script>" "<script type=\"module\">\n${bundle}</script>" html "${html}")
if(html MATCHES "(src|href)=\"https?:")
  message(FATAL_ERROR "${PAGE} refers to another origin; the show network is offline")
endif()
file(WRITE ${OUT} "${html}")
