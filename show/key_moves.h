// Moving a channel's annotations and photo to a new channel key (a unit that changed address).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tess::show {

// Moves labels, colours, groups, console channels, in-ear links and photos of every old key
// to its new key in one batch. Every source is read before any target is written, so a
// swap or a chain of moves comes out right. Call under STORE_LOCK.
void move_annotation_keys(const std::vector<std::pair<std::string, std::string>>& moves);

}  // namespace tess::show
