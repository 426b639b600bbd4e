// The undo journal of a change that replaces many live show files at once (open, new show):
// before the first file changes, the previous files are kept aside, then a manifest is
// written; the change commits by removing the manifest. A process killed in between leaves
// the manifest, and the next start puts the previous files back, so the data folder holds
// the old show or the new one, never a mix.
#pragma once

#include <string>
#include <vector>

namespace tess::show {

inline constexpr const char* UNDO_DIR = "show-undo";
inline constexpr const char* UNDO_MANIFEST = "manifest.json";
// Folders beside the data files where a show's new files are prepared ("show-stage.<n>").
inline constexpr const char* STAGE_PREFIX = "show-stage.";

class ShowUndo {
 public:
  // Names are relative to the data folder. `kept` items (files or folders) are hard-linked
  // (copied where links fail) into the journal; `moved` folders are renamed into it after
  // the manifest is written, for changes that replace them whole. Caller holds STORE_LOCK.
  // Throws when the journal cannot be written; nothing has changed then.
  ShowUndo(const std::vector<std::string>& kept, const std::vector<std::string>& moved);
  ~ShowUndo();
  ShowUndo(const ShowUndo&) = delete;
  ShowUndo& operator=(const ShowUndo&) = delete;

  // The change is whole: the manifest goes (the point of no return), then the journal.
  void commit();
  // Puts every item back as it was.
  void rollback();

 private:
  bool done_ = false;
};

// Start-up, before any store is read: restores a change a killed process left open, and
// removes journal and stage folders left behind. Never throws.
void recover_show_change();

}  // namespace tess::show
