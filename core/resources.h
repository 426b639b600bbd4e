// Shipped resources: the two dashboard pages (read once at start) and the documents.
#pragma once

#include <optional>
#include <string>

namespace tess {

// "guide", "privacy" or "eula" → the document's text; nullopt for other names or unreadable files.
std::optional<std::string> read_doc(const std::string& name);
// The page's text from the ui folder of the resource directory; throws when it cannot be read.
std::string _ui(const std::string& name);

namespace core {
// Reads index.html and scenes.html into memory; throws when either is missing.
void load_pages();
const std::string& index_page();
const std::string& scenes_page();
}  // namespace core

}  // namespace tess
