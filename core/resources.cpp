/*
 * Reads shipped files whole from the resource directory. Documents are read from disk at each
 * request and a failure gives nullopt, while a page that cannot be read throws. The pages are held
 * in memory from load_pages on.
 */
#include "core/resources.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/data_folder.h"

namespace tess {
namespace {

std::string INDEX_HTML, SCENES_HTML;

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

std::optional<std::string> read_doc(const std::string& name) {
  const char* file = name == "guide"     ? "USER_GUIDE.md"
                     : name == "privacy" ? "PRIVACY.md"
                     : name == "eula"    ? "EULA.md"
                                         : nullptr;
  // Only the three names above select a file, so the caller's text never becomes part of a path.
  if (!file) return std::nullopt;
  return read_file(_resource("docs") / file);
}

std::string _ui(const std::string& name) {
  auto text = read_file(_resource("ui") / name);
  if (!text) throw std::runtime_error("missing dashboard page " + (_resource("ui") / name).string());
  return *text;
}

namespace core {
void load_pages() {
  SCENES_HTML = _ui("scenes.html");
  INDEX_HTML = _ui("index.html");
}
// Empty until load_pages has run; the reference is to the stored string itself.
const std::string& index_page() {
  return INDEX_HTML;
}
const std::string& scenes_page() {
  return SCENES_HTML;
}
}  // namespace core

}  // namespace tess
