#include "monitor/history_rekey.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "monitor/history_store.h"

namespace tess::monitor {

void move_history_keys(const std::vector<std::pair<std::string, std::string>>& moves) {
  if (moves.empty()) return;
  auto db = db_conn();
  SQLite::Transaction tx(*db);
  SQLite::Statement rename(*db, "UPDATE samples SET key = ? WHERE key = ?");
  auto run = [&](const std::string& to, const std::string& from) {
    rename.bind(1, to);
    rename.bind(2, from);
    rename.exec();
    rename.reset();
  };
  // Through names no channel key can have (keys never hold control characters), so every
  // source is out of the way before any target is written.
  for (size_t i = 0; i < moves.size(); ++i) run("\x01moving:" + std::to_string(i), moves[i].first);
  for (size_t i = 0; i < moves.size(); ++i) run(moves[i].second, "\x01moving:" + std::to_string(i));
  tx.commit();
}

}  // namespace tess::monitor
