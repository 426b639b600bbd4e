#include "monitor/history_rekey.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>

#include "monitor/history_store.h"

namespace tess::monitor {

void move_history_keys(const std::vector<std::pair<std::string, std::string>>& moves) {
  if (moves.empty()) return;
  auto db = db_conn();
  SQLite::Transaction tx(*db);
  SQLite::Statement rename(*db, "UPDATE samples SET key = ? WHERE key = ?");
  // A minute the target already has keeps the moved channel's (the same minute, one channel).
  std::optional<SQLite::Statement> minutes;
  try {
    minutes.emplace(*db, "UPDATE OR REPLACE minutes SET key = ? WHERE key = ?");
  } catch (const SQLite::Exception&) {
  }
  auto run = [&](const std::string& to, const std::string& from) {
    for (SQLite::Statement* st : {&rename, minutes ? &*minutes : nullptr}) {
      if (!st) continue;
      st->bind(1, to);
      st->bind(2, from);
      st->exec();
      st->reset();
    }
  };
  // Through names no channel key can have (keys never hold control characters), so every
  // source is out of the way before any target is written.
  for (size_t i = 0; i < moves.size(); ++i) run("\x01moving:" + std::to_string(i), moves[i].first);
  for (size_t i = 0; i < moves.size(); ++i) run(moves[i].second, "\x01moving:" + std::to_string(i));
  tx.commit();
}

}  // namespace tess::monitor
