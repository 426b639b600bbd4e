/*
 * Renames channel keys across the stored annotations, the in-ear links and the photo files.
 * move_annotation_keys drops pairs that change nothing, takes the store lock, and then runs each
 * store through load, rename and save, with the photos last. The renaming functions work on a JSON
 * value in memory and return whether they changed it, which decides if a store is written. All of
 * them look up sources in the old state, so swaps and chains do not overwrite data still to be
 * moved.
 */
#include "show/key_moves.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/debug_log.h"
#include "core/settings_file.h"
#include "core/store_lock.h"
#include "show/annotations.h"
#include "show/photos.h"

namespace tess::show {
namespace {

namespace fs = std::filesystem;

using Moves = KeyMoves;

// Takes the store's own load and save as plain functions. A store without any of the old keys is
// not written at all.
void move_store(const Moves& moves, Json (*load)(), void (*save)(const Json&)) {
  Json store = load();
  if (move_map_keys(store, moves)) save(store);
}

void move_links(const Moves& moves) {
  Json links = load_iemlinks();
  if (move_link_keys(links, moves)) save_iemlinks(links);
}

// Works in three passes: read every source, delete the sources, write the targets. In a swap each
// path is both source and target, so deleting after writing would remove a photo that had just
// arrived.
void move_photos(const Moves& moves) {
  settings::write_queued();
  std::vector<std::pair<std::string, std::string>> read;  // new key, bytes
  for (const auto& [from, to] : moves) {
    try {
      std::ifstream in(photo_path(safe_key(from)), std::ios::binary);
      if (!in) continue;
      std::stringstream bytes;
      bytes << in.rdbuf();
      read.emplace_back(to, bytes.str());
    } catch (...) {
      dbg("photo move read");
    }
  }
  for (const auto& [from, to] : moves) {
    try {
      std::error_code ec;
      fs::remove(photo_path(safe_key(from)), ec);
      // Removing a file that does not exist sets no error, so a channel without a photo is not
      // logged here.
      if (ec) throw std::system_error(ec, "remove photo");
    } catch (...) {
      dbg("photo move delete");
    }
  }
  for (const auto& [to, bytes] : read) {
    try {
      settings::write_file_atomic(photo_path(safe_key(to)), bytes);
    } catch (...) {
      dbg("photo move write");
    }
  }
  // Photos are listed, linked and removed straight on the disk.
  settings::write_queued();
}

}  // namespace

// Copies the values out, erases all sources and then inserts. With a to b and b to c, {a: 1, b: 2}
// becomes {b: 1, c: 2}; moving pair by pair would carry 1 on to c. If two sources share a target,
// the later move wins.
bool move_map_keys(Json& map, const Moves& moves) {
  if (!map.is_object()) return false;
  std::vector<std::pair<std::string, Json>> taken;
  for (const auto& [from, to] : moves) {
    auto it = map.find(from);
    if (it != map.end()) taken.emplace_back(to, *it);
  }
  if (taken.empty()) return false;
  for (const auto& [from, to] : moves) map.erase(from);
  for (auto& [to, value] : taken) map[to] = std::move(value);
  return true;
}

bool move_link_keys(Json& links, const Moves& moves) {
  if (!links.is_object()) return false;
  std::map<std::string, std::string> map;
  for (const auto& [from, to] : moves) map[from] = to;
  // Looks up once and does not follow the result further, so a chain moves a key by one step.
  auto mapped = [&](const std::string& k) {
    auto it = map.find(k);
    return it == map.end() ? k : it->second;
  };
  bool touched = false;
  for (const auto& [k, v] : links.items())
    if (map.count(k) || (v.is_string() && map.count(v.get<std::string>()))) touched = true;
  if (!touched) return false;
  Json out = Json::object();
  for (const auto& [k, v] : links.items()) out[mapped(k)] = v.is_string() ? Json(mapped(v.get<std::string>())) : v;
  links = std::move(out);
  return true;
}

// An entry that was already listed under an arriving key gives way to the moved one. With a to c,
// [a, b, c] becomes [c, b]: a turns into c in its place and the old c is dropped.
bool move_list_keys(Json& list, const Moves& moves) {
  if (!list.is_array()) return false;
  std::map<std::string, std::string> map;
  for (const auto& [from, to] : moves) map[from] = to;
  std::set<std::string> arrived;
  for (const auto& v : list)
    if (v.is_string()) {
      auto it = map.find(v.get<std::string>());
      if (it != map.end()) arrived.insert(it->second);
    }
  if (arrived.empty()) return false;
  Json out = Json::array();
  std::set<std::string> listed;
  for (const auto& v : list) {
    if (!v.is_string()) {
      out.push_back(v);
      continue;
    }
    const std::string k = v.get<std::string>();
    auto it = map.find(k);
    const std::string now = it != map.end() ? it->second : k;
    // Applies only to keys that are not moving themselves. In a swap of a and b both are sources,
    // so [a, b] becomes [b, a] and nothing is lost.
    if (it == map.end() && arrived.count(k)) continue;
    if (listed.insert(now).second) out.push_back(now);
  }
  list = std::move(out);
  return true;
}

// An equal pair would otherwise count as a found source and cause a save, and its photo would be
// deleted and rewritten.
Moves without_equal(const Moves& moves) {
  Moves real;
  for (const auto& m : moves)
    if (m.first != m.second) real.push_back(m);
  return real;
}

void move_annotation_keys(const Moves& moves) {
  const Moves real = without_equal(moves);
  if (real.empty()) return;
  // Held over all the load and save pairs, so that another thread taking the same lock cannot
  // change a store in between. It is recursive, so a caller that already holds it can enter.
  RecursiveLock hold(STORE_LOCK);
  move_store(real, load_labels, save_labels);
  move_store(real, load_colors, save_colors);
  move_store(real, load_groups, save_groups);
  move_store(real, load_consolech, save_consolech);
  move_links(real);
  move_photos(real);
}

}  // namespace tess::show
