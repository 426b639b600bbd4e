// Moving a channel's stored history to a new channel key (a unit that changed address).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tess::monitor {

// Renames the rows of every old key to its new key in one transaction; a swap or a chain of
// moves comes out right. Throws SQLite::Exception on a database failure (nothing moves).
void move_history_keys(const std::vector<std::pair<std::string, std::string>>& moves);

}  // namespace tess::monitor
