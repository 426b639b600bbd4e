// Show files (".tsq"): the whole prepared show in one portable JSON file, opened back over
// the live stores, a blank new show, and the safety copy "Autosave.tsq".
//
// Opening never leaves the live show half replaced: the file is read and checked whole
// (size, nesting, types, every photo) before anything changes, its photos are written
// beside the live ones, and the live files are replaced inside an undo journal
// (show_undo.h), so a failure or a killed process gives back the previous show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/show_part.h"

namespace tess::show {

namespace fs = std::filesystem;

// A larger file is refused before a byte of it is read.
inline constexpr std::uintmax_t SHOW_FILE_MAX = 256ull * 1024 * 1024;
// Deeper JSON is refused before parsing (the parser recurses); a show file needs 6 levels.
inline constexpr int SHOW_DEPTH_MAX = 32;
// More scenes than any console holds; a file with more is refused.
inline constexpr size_t SHOW_SCENES_MAX = 1000;
// Photos larger than this are skipped, as a single card's or a scene's.
inline constexpr size_t SHOW_PHOTO_MAX = 3000000;
// No text of a show is longer (a photo's base64 is 4 MB): a file with one is refused before
// parsing, so a huge string costs no copies.
inline constexpr size_t SHOW_TEXT_MAX = 8u << 20;
inline constexpr int SHOW_FORMAT = 2;
inline constexpr const char* NOT_A_SHOW = "not a Tessarine show file";
inline constexpr const char* AUTOSAVE_NAME = "Autosave.tsq";

// The show object from the live stores, members in file order.
Json export_show();

// What reading a show file gives: the checked document, or the one-line reason it was refused.
struct ShowRead {
  bool ok = false;
  std::string error;
  Json doc;
  // Members this version does not know (a file from a newer version); they are left out.
  std::vector<std::string> unknown;
};
// Depth guard, then JSON parse, then the whole check of check_show. Touches nothing.
ShowRead read_show_text(std::string_view bytes);
// Checks a parsed object; doc is moved into the result with scene numbers that are not
// whole numbers in 0..SCENE_N_MAX taken out (the import numbers those).
ShowRead check_show(Json doc);

// Applies a show object to the live stores as one change (undo journal). Result: `ok`;
// when not ok `error`; when ok `applied` with the counts of labels, colors, groups, photos,
// backups and scenes, and `note` (empty, or what a newer file held that was left out).
Json import_show(const Json& doc);

// True when written ("<path>.tmp", then an atomic replace); false for a path without the
// ".tsq" extension. Write failures throw. The path becomes the current file, the show saved.
bool save_show_to(const std::string& path);

struct OpenResult {
  bool ok = false;
  std::string error;  // "not a Tessarine show file" for a refused file, else the failure's message
  std::string why;    // a refused file: the one-line reason; empty when there is none
  std::string note;   // what a newer file held that was left out; empty when nothing
};
// Reads, checks and applies a show file; on success it becomes the current file, saved.
// recovered: the file is the safety copy brought back after a crash; the show is then
// unsaved with no current file.
OpenResult open_show(const std::string& path, bool recovered = false);
bool open_show_from(const std::string& path);

struct NewResult {
  bool ok = false;
  std::string error;
};
// Keeps the show being discarded in "Autosave.tsq" first; when that copy cannot be
// written nothing is discarded and ok is false.
NewResult new_show_checked();
bool new_show();

// Writes "Autosave.tsq" when the show or the chat changed since the last one (or forced).
// Never reports failures; never changes the current file or the unsaved flag.
bool autosave(bool force = false);
fs::path autosave_path();
// Every 30 s an autosave; a stop request (tests) ends it.
void _autosave_loop();
// Starts the detached thread "autosave" running _autosave_loop (once per process).
void start_autosave_thread();
void stop_autosave_thread();

// {file, dirty, scenes, labels, autosave, autosave_ts}.
Json show_summary();

// The audio module reloads its patches here after a show wrote "dante.json".
void set_patches_reload_hook(std::function<void()> hook);
// The members of the show file this folder owns (labels to the monitor lock), for its module entry.
ShowPartList show_file_parts();

// Forgets the autosave memory (tests build a fresh world).
void reset_show_file_for_tests();

}  // namespace tess::show
