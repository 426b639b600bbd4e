// Scenes: named, numbered captures of the card-level show state (the five annotation stores,
// the card photos and the shared layout), kept under "snapshots" in the data folder.
//
// Layout of the scene root:
//   index.json            scene name -> {"slug", "ts", "hidden", "n"}, in index order
//   <slug>/meta.json      the captured record
//   <slug>/photos/*.jpg   the card photos at capture time
//   current.json          the active scene, while there is one
//   _archive/<stamp>/     archived scene folders and the index they had
// Every changing operation holds STORE_LOCK.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "show/key_moves.h"

namespace tess::show {

inline constexpr size_t SCENE_NAME_MAX = 60;
// Photos larger than this are not taken from a show file.
inline constexpr size_t SCENE_PHOTO_MAX = 3000000;
// Scene numbers outside 0..SCENE_N_MAX (negative, huge, fractions, texts) count as none.
inline constexpr long long SCENE_N_MAX = 2147483647;

std::filesystem::path scene_root();

// Letters, digits, underscore, blank and hyphen only; trimmed; cut to 60 characters.
std::string _scene_name(const std::string& requested);
// The safe key of the name cut to 60 characters, or "snapshot".
std::string _snap_slug(const std::string& name);
// A scene number from a stored value; nullopt unless a whole number in 0..SCENE_N_MAX.
std::optional<long long> _scene_number(const Json& v);

// The index as stored (entries that cannot be used are left out); empty when unreadable.
Json list_snapshots();
// Writes the index through a temporary file; a show change. Throws when the write fails.
void _write_snap_index(const Json& index);
// Highest number in the index plus 1 (entries without one count 0); 1 for an empty index.
long long _next_scene_number(const Json& index);
// First scene in index order with that number.
std::optional<std::string> _scene_name_by_number(long long n);

// Capture the live state under a name (new or existing); false only for an empty name.
bool save_snapshot(const std::string& name);
// Capture again, only into an existing scene.
bool update_snapshot(const std::string& name);
// Recall onto the live state as one change: readers of the show data (see ShowDataRead)
// see the state before or after, never a mix, and a process killed half-way finishes the
// recall at the next start (load_current_scene).
bool load_snapshot(const std::string& name);
bool delete_snapshot(const std::string& name);
bool rename_snapshot(const std::string& name, const std::string& to);
// Numbers 1..N: the names of order that exist, then the rest in index order.
bool renumber_snapshots(const std::vector<std::string>& order);
// A unit that changed address: every scene's records and photos follow it, by the rule of
// move_annotation_keys. A scene that cannot be re-keyed is logged and left as it was.
void move_scene_keys(const KeyMoves& moves);
// Moves every scene into _archive/<stamp>; the number moved.
int archive_snapshots();

// The scene part of a show file: [{"name", "meta", "photos": {safe key: value}}] where the
// value is ref(bytes) when ref is given, else the bytes in base64.
using BlobRefFn = std::function<std::string(const std::string& bytes)>;
Json export_scenes(const BlobRefFn& ref = nullptr);
// Replaces every scene (and the archive, and the active scene) by a show file's scenes.
// Photo values are blob references into blobs or inline base64. The number imported.
// The same as stage_scenes then commit_staged_scenes.
int import_scenes(const Json& scenes, const Json& blobs = Json());
// Writes a show file's scenes as a complete scene set beside the live one
// ("snapshots.import"); the live scenes are untouched. The number staged.
int stage_scenes(const Json& scenes, const Json& blobs = Json());
// Swaps the staged set in with one rename (the old set is deleted in the background) and
// clears the active scene; false when nothing is staged. A set staged but never committed
// is removed at the next start.
bool commit_staged_scenes();

// CURRENT_SCENE as {"name", "n"} (both null when none).
Json current_scene();
// Sets and persists the active scene; an empty or missing name clears it.
void _set_current(const std::optional<std::string>& name, std::optional<long long> n = std::nullopt);
// Boot: finishes a recall cut short, then restores the active scene when it still exists.
void load_current_scene();

// Who decides about scenes (the console follower plugs in here at boot): owner is
// "console", "streamdeck" or "manual"; allow_remote is the remote-recall switch.
struct SceneOwner {
  std::string owner = "manual";
  bool allow_remote = false;
};
void set_scene_owner_source(std::function<SceneOwner()> source);
SceneOwner scene_owner();

// Forgets the active scene and the owner source (tests build a fresh world).
void reset_scenes_for_tests();
// Called with 0, 1, 2, ... at each step of a recall once it is journalled (tests stop a
// process there to play a kill at that exact point).
void set_recall_step_hook_for_tests(void (*hook)(int step));

}  // namespace tess::show
