# Inlines the page's assets so the server serves one self-contained document:
#   <link rel="stylesheet" href="NAME.css">        → <style>…</style>
#   <script type="module" src="NAME.js"></script>  → <script type="module">…</script>
# Modules are inlined whole; a module's own `import "./x.js";` lines are dropped, so pages list
# every module they need in dependency order.
file(READ ${SRC_DIR}/${PAGE} html)
string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"[A-Za-z0-9_.-]+\\.css\">" links "${html}")
foreach(tag IN LISTS links)
  string(REGEX REPLACE ".*href=\"([^\"]+)\".*" "\\1" name "${tag}")
  file(READ ${SRC_DIR}/${name} body)
  string(REPLACE "${tag}" "<style>\n${body}</style>" html "${html}")
endforeach()
string(REGEX MATCHALL "<script type=\"module\" src=\"[A-Za-z0-9_.-]+\\.js\"></script>" scripts "${html}")
foreach(tag IN LISTS scripts)
  string(REGEX REPLACE ".*src=\"([^\"]+)\".*" "\\1" name "${tag}")
  file(READ ${SRC_DIR}/${name} body)
  string(REGEX REPLACE "(^|\n)import [^\n]*;" "\\1" body "${body}")
  string(REPLACE "${tag}" "<script type=\"module\">\n${body}</script>" html "${html}")
endforeach()
file(WRITE ${OUT} "${html}")
