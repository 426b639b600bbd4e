// Moving a channel's annotations and photo to a new channel key (a unit that changed address).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tess::show {

// (old channel key, new channel key) pairs, applied as one batch.
using KeyMoves = std::vector<std::pair<std::string, std::string>>;

// Moves labels, colours, groups, console channels, in-ear links and photos of every old key
// to its new key in one batch. Every source is read before any target is written, so a
// swap or a chain of moves comes out right. Call under STORE_LOCK.
void move_annotation_keys(const KeyMoves& moves);

// The moves that change a key (a pair of equal keys moves nothing).
KeyMoves without_equal(const KeyMoves& moves);

// The same rule for one value keyed by channel key; each returns false and leaves the value
// alone when no source is in it.
// A map: the value of every source present goes under its new key, replacing what was there.
bool move_map_keys(Json& map, const KeyMoves& moves);
// In-ear links: keys and values (the linked mic) both follow the moves.
bool move_link_keys(Json& links, const KeyMoves& moves);
// A list of keys: every source becomes its new key in its place; an entry that a moved key
// now stands for is dropped, so no key is listed twice.
bool move_list_keys(Json& list, const KeyMoves& moves);

}  // namespace tess::show
