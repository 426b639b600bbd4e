/*
 * Checks that a batch of key moves lands every row under the right key, even when two keys trade
 * places.
 */
#include "monitor/history_rekey.h"

#include <map>

#include "monitor/history_test_support.h"

namespace tess::monitor {
namespace {

using testing::HistoryWorld;

std::map<std::string, int> rows_by_key() {
  auto db = db_conn();
  SQLite::Statement q(*db, "SELECT key, COUNT(*) FROM samples GROUP BY key");
  std::map<std::string, int> out;
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt();
  return out;
}

class HistoryRekey : public HistoryWorld {};

// Different row counts tell the channels apart after the move; the fourth key is in no move and
// must keep its row.
TEST_F(HistoryRekey, AMoveAndASwapInOneBatch) {
  {
    auto db = db_conn();
    for (int i = 0; i < 3; ++i) put(*db, 100 + i, "10.0.0.5:1", "HH", 1, "");
    for (int i = 0; i < 2; ++i) put(*db, 100 + i, "10.9.9.1:1", "A", 1, "");
    put(*db, 100, "10.9.9.2:1", "B", 1, "");
    put(*db, 100, "10.0.0.7:1", "Stays", 1, "");
  }
  // Renamed directly one after the other, the last two moves would merge their 2 and 1 rows.
  move_history_keys({{"10.0.0.5:1", "10.0.0.9:1"}, {"10.9.9.1:1", "10.9.9.2:1"}, {"10.9.9.2:1", "10.9.9.1:1"}});
  EXPECT_EQ(rows_by_key(),
            (std::map<std::string, int>{{"10.0.0.7:1", 1}, {"10.0.0.9:1", 3}, {"10.9.9.1:1", 1}, {"10.9.9.2:1", 2}}));
}

}  // namespace
}  // namespace tess::monitor
