# Inlines the page's assets so the server serves one self-contained document:
#   <link rel="stylesheet" href="NAME.css">        → <style>…</style>
#   <script type="module" src="NAME.js"></script>  → one <script type="module"> holding every
#                                                     listed module, in the order listed
# The sources are real ES modules (they load unbuilt from ui/src too). Joined into one module
# their `import … from "./x.js";` lines are dropped and `export ` prefixes removed, so the
# modules share one scope: a name may be declared by one module only. Pages list modules in
# dependency order; the joined script takes the place of the first tag.
file(READ ${SRC_DIR}/${PAGE} html)
string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"[A-Za-z0-9_.-]+\\.css\">" links "${html}")
foreach(tag IN LISTS links)
  string(REGEX REPLACE ".*href=\"([^\"]+)\".*" "\\1" name "${tag}")
  file(READ ${SRC_DIR}/${name} body)
  string(REPLACE "${tag}" "<style>\n${body}</style>" html "${html}")
endforeach()
string(REGEX MATCHALL "<script type=\"module\" src=\"[A-Za-z0-9_.-]+\\.js\"></script>" scripts "${html}")
set(joined "")
set(first TRUE)
foreach(tag IN LISTS scripts)
  string(REGEX REPLACE ".*src=\"([^\"]+)\".*" "\\1" name "${tag}")
  file(READ ${SRC_DIR}/${name} body)
  string(REGEX REPLACE "(^|\n)import [^;]*;" "\\1" body "${body}")
  string(REGEX REPLACE "(^|\n)export (default )?" "\\1" body "${body}")
  string(APPEND joined "// ---- ${name}\n${body}\n")
  if(first)
    string(REPLACE "${tag}" "@TESS_JOINED_MODULES@" html "${html}")
    set(first FALSE)
  else()
    string(REPLACE "${tag}\n" "" html "${html}")
    string(REPLACE "${tag}" "" html "${html}")
  endif()
endforeach()
if(NOT first)
  # Placed last so that text inside the scripts is never taken for a tag.
  string(REPLACE "@TESS_JOINED_MODULES@" "<script type=\"module\">\n${joined}</script>" html "${html}")
endif()
if(html MATCHES "(src|href)=\"https?:")
  message(FATAL_ERROR "${PAGE} refers to another origin; the show network is offline")
endif()
file(WRITE ${OUT} "${html}")
