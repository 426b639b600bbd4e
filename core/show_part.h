// One member of the show file as the module that owns it reads and writes it. Modules hand
// their parts over in their module entry; the show file (show/) writes them in file order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tess {

// What an import step sees besides its own member.
struct ShowImport {
  const Json& doc;                      // the whole checked document
  const std::filesystem::path& staged;  // the photos of the document, decoded by the check
};

struct ShowPart {
  std::string member;
  // Files and folders of the data folder an open or new show replaces.
  std::vector<std::string> live_files;
  // The member's value for a saved show; blob stores bytes beside it and gives the reference.
  std::function<Json(const std::function<std::string(const std::string& bytes)>& blob)> export_value;
  // Takes the member of a checked show (null when the file has none) into the live files;
  // what it returns goes into the import's "applied" under the member's name (null: nothing).
  std::function<Json(const Json* value, const ShowImport& in)> import_value;
  // Puts the value held in memory back to what the files say (after a failed change).
  std::function<void()> reload;
  // Empties the member for a new show; empty: a new show keeps it.
  std::function<void()> reset;
  // Written after the blobs (the members a reader needs last).
  bool tail = false;
  // Imported and reset after the other members, outside the show-data lock (it swaps its
  // data in by a rename of its own, or tells another module to reload).
  bool late = false;
};

using ShowPartList = std::vector<ShowPart>;

// An import step that hands the member to apply when it is an object (or, for the second, an
// array) and reports nothing in "applied".
inline std::function<Json(const Json*, const ShowImport&)> import_object(std::function<void(const Json&)> apply) {
  return [apply = std::move(apply)](const Json* v, const ShowImport&) {
    if (v && v->is_object()) apply(*v);
    return Json();
  };
}
inline std::function<Json(const Json*, const ShowImport&)> import_array(std::function<void(const Json&)> apply) {
  return [apply = std::move(apply)](const Json* v, const ShowImport&) {
    if (v && v->is_array()) apply(*v);
    return Json();
  };
}

// Installed at start by app/; the show file puts them in its file order.
void set_show_parts(ShowPartList parts);
std::shared_ptr<const ShowPartList> show_parts();

}  // namespace tess
