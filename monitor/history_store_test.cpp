/*
 * Runs the history store against real SQLite files and checks what comes back through the
 * timeline, the CSV and the /history route. Rows get in either through HistoryLogger or by direct
 * inserts that skip it, and the thinned timeline is compared with history_since_naive as the
 * reference. The tests share the movable clock NOW and the current data folder, which decides the
 * file every db_conn() opens. A rollup starts at the next rowid when db_conn() first meets a file,
 * so whether rows go in before or after that call decides whether they count as new rows or as
 * backfill. The damage tests overwrite the file's bytes and then watch which side, reader or
 * logger, moves it aside.
 */
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "core/csv_text.h"
#include "http/fake_request.h"
#include "http/route_table.h"
#include "monitor/event_log.h"
#include "monitor/history_logger.h"
#include "monitor/history_test_support.h"
#include "monitor/monitor_routes.h"

namespace tess::monitor {
namespace {

using testing::HistoryWorld;
using testing::NOW;

Json one_device(Json ch1, Json ch2 = nullptr) {
  Json chans = Json::object();
  chans["1"] = std::move(ch1);
  if (!ch2.is_null()) chans["2"] = std::move(ch2);
  return Json{{"10.0.0.9", Json{{"model", "ULXD4"}, {"channels", chans}}}};
}

// SQLite changes this number only when some other connection commits, so it must be read on a
// connection that is not the one writing.
long data_version(SQLite::Database& db) {
  SQLite::Statement st(db, "PRAGMA data_version");
  st.executeStep();
  return st.getColumn(0).getInt();
}

using HistoryStore = HistoryWorld;

TEST_F(HistoryStore, OnePassWritesTheRecordAsStored) {
  auto db = db_conn();
  HistoryLogger logger;
  const Json status =
      one_device(Json{{"rf_level", 12}, {"q_level", 5}, {"audio_level", 40}, {"battery", 4}, {"online", true}},
                 Json{{"name", "Spare"}, {"rf_level", 80.5}, {"online", false}});
  EXPECT_EQ(logger.snapshot(db.get(), status, NOW), 2);

  const Json h = history_since(60);
  ASSERT_TRUE(h.contains("10.0.0.9:1"));
  EXPECT_EQ(h["10.0.0.9:1"][0]["rf"], 12);
  EXPECT_EQ(h["10.0.0.9:1"][0]["flags"], "rf");
  EXPECT_EQ(h["10.0.0.9:1"][0]["name"], "10.0.0.9:1");  // no name field: the key
  EXPECT_EQ(h["10.0.0.9:2"][0]["rf"], 80.5);            // fractional meters stay fractional

  // Ordering by key fixes which row comes first: ":1" with its meters, then ":2", whose missing
  // quality and battery are stored as the text "N/A".
  SQLite::Statement st(*db, "SELECT key, name, qual, batt, online, flags FROM samples ORDER BY key");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(2).getString(), "5");
  EXPECT_EQ(st.getColumn(3).getString(), "4");
  EXPECT_EQ(st.getColumn(4).getInt(), 1);
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(1).getString(), "Spare");
  EXPECT_EQ(st.getColumn(2).getString(), "N/A");
  EXPECT_EQ(st.getColumn(3).getString(), "N/A");
  EXPECT_EQ(st.getColumn(4).getInt(), 0);
  EXPECT_EQ(st.getColumn(5).getString(), "");
}

// A device without channels yields no rows, and the pass must not commit an empty transaction
// either. The later one-channel pass shows that the counter does move on a real commit, so the
// unchanged value before it means something.
TEST_F(HistoryStore, EmptyStatusCommitsNothing) {
  auto writer = db_conn();
  auto reader = db_conn();
  HistoryLogger logger;
  const long before = data_version(*reader);
  EXPECT_EQ(logger.snapshot(writer.get(), Json{{"10.0.0.1", Json{{"channels", Json::object()}}}}, NOW), 0);
  EXPECT_EQ(data_version(*reader), before);
  logger.snapshot(writer.get(), one_device(Json{{"online", true}}), NOW);
  EXPECT_NE(data_version(*reader), before);
}

TEST_F(HistoryStore, DownsamplesToAboutEightyPoints) {
  // The step is the row count divided by 80, rounded down, and at least 1. 159 rows give 159/80 =
  // 1 and stay whole; 160 give step 2 and 80 points; 161 also give step 2, with a last bucket of
  // one row making 81.
  struct Case {
    int stored, returned, step;
  } cases[] = {{80, 80, 1}, {150, 150, 1}, {159, 159, 1}, {160, 80, 2}, {161, 81, 2}, {240, 80, 3}};
  for (const auto& c : cases) {
    TearDown();  // a fresh world per case
    SetUp();
    {
      auto db = db_conn();
      SQLite::Transaction tx(*db);
      // The longest case spans 240 * 2 = 480 seconds from NOW - 3000, so every row lies inside the
      // 60-minute window and the cutoff removes none.
      for (int i = 0; i < c.stored; ++i) put(*db, NOW - 3000 + i * 2, "a:1", "A", 1, "");
      tx.commit();
    }
    const Json h = history_since(60);
    ASSERT_EQ(h["a:1"].size(), static_cast<size_t>(c.returned)) << c.stored;
    EXPECT_EQ(h["a:1"][0]["t"], NOW - 3000) << c.stored;  // the oldest is always kept
    EXPECT_EQ(h["a:1"][1]["t"], NOW - 3000 + 2 * c.step) << c.stored;
  }
}

TEST_F(HistoryStore, IndexPlanMatchesThePlainPlan) {
  // Keys arriving at different times, a cutoff inside the data, a clock step back.
  std::mt19937 rng(7);
  {
    auto db = db_conn();
    SQLite::Transaction tx(*db);
    for (int pass = 0; pass < 400; ++pass) {
      // Pass 300 would fall at NOW - 450 but is written at NOW - 850, the same ts as pass 140.
      // Rowid order and time order therefore disagree, and the first three keys hold two rows with
      // equal times.
      const double ts = NOW - 1200 + pass * 2.5 - (pass == 300 ? 400 : 0);
      for (int k = 0; k < 6; ++k) {
        // Keys 3, 4 and 5 first appear at passes 150, 200 and 250, so the channels have different
        // row counts and thin with different steps.
        if (k >= 3 && pass < 50 * k) continue;
        put(*db, ts, "dev" + std::to_string(5 - k) + ":1", "N" + std::to_string(k), rng() % 2, rng() % 3 ? "" : "rf",
            static_cast<int>(rng() % 100));
      }
    }
    tx.commit();
  }
  // A split of 0 restores the default threshold; 1 makes even this small table use the shared
  // plan. The newest row is 202.5 seconds old, so the 1-minute window also checks that both plans
  // agree on an empty result.
  for (size_t split : {size_t{0}, size_t{1}}) {  // one reader, and the keys shared among several
    set_reader_split_for_tests(split);
    for (int mins : {1, 5, 10, 1440}) EXPECT_EQ(history_since(mins), history_since_naive(mins)) << mins << " " << split;
  }
  const Json all = history_since(1440);
  // Key k is named dev(5-k), so arrival order is the reverse of text order; sorted keys would put
  // "dev0:1" first and fail here.
  EXPECT_EQ(all.begin().key(), "dev5:1");  // keys in the order their first sample arrived
}

// A day of two channels: a one-sample low-RF dip on "a:1" every 18 s over the last 29 minutes,
// a one-sample clip on "b:1" every 18 s, and single offline samples on "a:1" now and then.
struct Day {
  std::vector<double> dips, clips, outages;
};
Day put_day(SQLite::Database& db) {
  Day day;
  SQLite::Transaction tx(db);
  for (int i = 0; i < 43200; ++i) {
    // The half second keeps samples off whole-second cutoffs and minute boundaries, so no row's
    // place depends on whether a comparison includes its limit.
    const double ts = NOW - 86400 + 2 * i + 0.5;
    const bool dip = ts > NOW - 29 * 60 && i % 9 == 0;
    const bool out = i % 97 == 0;
    // Clips sit at remainder 4 and dips at remainder 0 of the same 9-sample cycle, so the two
    // never share a timestamp.
    const bool clip = i % 9 == 4;
    if (dip) day.dips.push_back(ts);
    if (out) day.outages.push_back(ts);
    if (clip) day.clips.push_back(ts);
    SQLite::Statement st_a(db, "INSERT INTO samples VALUES (?, 'a:1', 'A', ?, 'N/A', 40, '4', ?, ?)");
    st_a.bind(1, ts);
    // Ordinary RF runs from 40 to 89, so a thinned point showing 5 can only have taken it from a
    // dip.
    st_a.bind(2, dip ? 5 : 40 + i % 50);
    st_a.bind(3, out ? 0 : 1);
    // A dip that coincides with an outage is stored without its flag. This happens at i = 42777, a
    // multiple of both 9 and 97, and is why the dip check below also accepts a point with on 0.
    st_a.bind(4, dip && !out ? "rf" : "");
    st_a.exec();
    SQLite::Statement st(db, "INSERT INTO samples VALUES (?, 'b:1', 'B', 60, 'N/A', ?, ?, 1, ?)");
    st.bind(1, ts);
    // Ordinary audio stays below 60, so 100 in a point proves that a clip survived the thinning.
    st.bind(2, clip ? 100 : i % 60);
    st.bind(3, std::to_string(4 - i % 3));
    st.bind(4, clip ? "clip,batt" : "batt");
    st.exec();
  }
  tx.commit();
  return day;
}

// The point whose bucket holds t (points oldest first); null when t is before the first.
const Json* point_at(const Json& pts, double t) {
  // Relies on ascending t: the last point starting at or before the wanted time wins. The result
  // points into pts and is valid only as long as pts is.
  const Json* hit = nullptr;
  for (const auto& p : pts)
    if (p["t"].get<double>() <= t) hit = &p;
  return hit;
}

TEST_F(HistoryStore, ThinningKeepsEveryDipPeakAndOutage) {
  std::unique_ptr<SQLite::Database> db = db_conn();
  const Day day = put_day(*db);
  {
    SQLite::Transaction tx(*db);
    // db_conn() set up the rollup while the table was still empty, so all 86,400 rows count as new
    // and none as backfill. That also makes the rollup complete after this single step.
    EXPECT_EQ(rollup_step(*db), 2 * 43200);  // rows written since the rollup began
    tx.commit();
  }
  ASSERT_TRUE(rollup_complete(*db));
  // 79 and 80 lie on either side of ROLLUP_FROM_MINS, so the same data is checked from the raw
  // samples and from the per-minute rows.
  for (int mins : {10, 60, 79, 80, 240, 1440}) {
    const Json h = history_since(mins);
    EXPECT_EQ(h, history_since_naive(mins)) << mins;
    const Json& a = h["a:1"];
    const Json& b = h["b:1"];
    EXPECT_GE(a.size(), 60u) << mins;
    // 159 is the largest count that still has step 1; from 160 rows on, buckets hold at least two.
    EXPECT_LE(a.size(), 159u) << mins;
    // Long windows start at the first whole minute inside.
    const double from = mins >= ROLLUP_FROM_MINS ? std::ceil((NOW - mins * 60) / 60) * 60 : NOW - mins * 60;
    // An ASSERT inside the lambda leaves only the lambda, so the remaining checks for this window
    // still run.
    auto check = [&](const std::vector<double>& times, const Json& pts, auto&& ok, const char* what) {
      int seen = 0;
      for (double t : times) {
        if (t < from) continue;
        const Json* p = point_at(pts, t);
        ASSERT_NE(p, nullptr) << what << " " << mins;
        EXPECT_TRUE(ok(*p)) << what << " at " << t << " lost in " << p->dump() << " (" << mins << " min)";
        ++seen;
      }
      // Without this, a window holding none of the events would pass with nothing checked.
      EXPECT_GT(seen, 0) << what << " " << mins;
    };
    check(
        day.dips, a, [](const Json& p) { return p["rf"] == 5 && (p["flags"] == "rf" || p["on"] == 0); }, "dip");
    check(
        day.outages, a, [](const Json& p) { return p["on"] == 0; }, "outage");
    check(
        day.clips, b, [](const Json& p) { return p["af"] == 100 && p["flags"] == "clip,batt"; }, "clip");
    // The battery shown is the bucket's latest, not its lowest.
    EXPECT_TRUE(b.back()["batt"].is_string()) << mins;
  }
}

TEST_F(HistoryStore, FileFromBeforeTheRollupIsRolledUpByTheLogger) {
  {
    // The schema as files had it: samples only.
    SQLite::Database old(history_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE samples (ts REAL, key TEXT, name TEXT, rf INTEGER, qual TEXT, af INTEGER, batt TEXT, "
        "online INTEGER, flags TEXT)");
    old.exec("CREATE INDEX ix_key_ts ON samples(key, ts)");
    SQLite::Transaction tx(old);
    // Four channels of 37,000 rows make 148,000, more than one BACKFILL_ROWS slice. The oldest is
    // 80,000 seconds old, inside the 24-hour window, so the reference covers them all.
    for (int i = 0; i < 37000; ++i)
      for (const char* key : {"a:1", "b:1", "c:1", "d:1"})
        put(old, NOW - 80000 + 2 * i, key, key, i % 500 ? 1 : 0, i % 77 ? "" : "rf", i % 90);
    tx.commit();
  }
  auto db = db_conn();
  EXPECT_FALSE(rollup_complete(*db));
  const Json reference = history_since_naive(1440);
  ASSERT_EQ(reference.size(), 4u);
  EXPECT_EQ(history_since(1440), reference);  // answered from the samples meanwhile
  HistoryLogger logger;
  int passes = 0;
  // The first pass leaves 148,000 - 131,072 = 16,928 old rows for the second. The limit of 5 ends
  // the loop if the backfill stops advancing.
  while (!rollup_complete(*db) && passes < 5) {
    // Each pass rolls its own rows and a slice of the old ones.
    logger.snapshot(db.get(), one_device(Json{{"online", true}, {"rf_level", 70}}), NOW - 1 + passes * 0.1);
    ++passes;
  }
  EXPECT_EQ(passes, 2);  // 148,000 old rows, 131,072 a pass
  const Json h = history_since(1440);
  EXPECT_EQ(h, history_since_naive(1440));
  // Compared key by key because the passes added a channel of their own, which the earlier
  // reference does not hold.
  for (const char* key : {"a:1", "b:1", "c:1", "d:1"}) EXPECT_EQ(h[key], reference[key]) << key;
  EXPECT_TRUE(h.contains("10.0.0.9:1"));
}

TEST_F(HistoryStore, DamagedFileIsMovedAsideAndReplaced) {
  {
    auto db = db_conn();
    put(*db, NOW - 10, "a:1", "A", 1, "");
  }
  { std::ofstream(history_path(), std::ios::binary | std::ios::trunc) << std::string(8192, 'x'); }
  EXPECT_EQ(history_since(10), Json::object());
  { std::ofstream(history_path(), std::ios::binary | std::ios::trunc) << std::string(8192, 'y'); }
  EXPECT_EQ(events_since(10), Json::array());
  { std::ofstream(history_path(), std::ios::binary | std::ios::trunc) << std::string(8192, 'z'); }
  EXPECT_EQ(history_csv(10).rfind("time,ts", 0), 0u);
  // The clock stands still across the three resets, so their file names can share a stamp; only
  // one moved file is certain.
  EXPECT_GE(corrupt_files(), 1);
  auto db = db_conn();
  SQLite::Statement st(*db, "PRAGMA quick_check");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getString(), "ok");
}

TEST_F(HistoryStore, LoggerSurvivesGarbageWrittenUnderIt) {
  HistoryLogger logger;
  ASSERT_TRUE(logger.pass());
  // Overwritten in place while the logger holds its connection.
  {
    // Opening for both reading and writing keeps the file and its length, so the logger's open
    // connection sees the damaged bytes rather than a new file.
    std::fstream f(history_path(), std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(4096, '\xAB');
  }
  EXPECT_FALSE(logger.pass());
  EXPECT_EQ(corrupt_files(), 1);
  NOW += 2;
  ASSERT_TRUE(logger.pass());
  EXPECT_FALSE(history_since(10).empty());

  // Damage a reader finds first: the reader moves the file, the logger follows to the new one.
  {
    std::fstream f(history_path(), std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(4096, '\xCD');
  }
  NOW += 1;  // a new stamp for the second reset
  EXPECT_EQ(history_since(10), Json::object());
  EXPECT_EQ(corrupt_files(), 2);
  NOW += 2;
  EXPECT_TRUE(logger.pass());
  // The count stays at 2: the logger must reopen the fresh file, not move it aside as a second
  // response to the same damage.
  EXPECT_EQ(corrupt_files(), 2);
  EXPECT_FALSE(history_since(10).empty());
}

TEST_F(HistoryStore, AfterARestartAnOutageIsTimedFromTheHistory) {
  reset_logged_online_for_tests();
  const std::string down = "10.9.9.9:1", never = "10.9.9.9:2", seen = "10.9.9.9:3";
  {
    auto db = db_conn();
    SQLite::Transaction tx(*db);
    for (int i = 0; i < 600; ++i) {
      // The steps land exactly on the limits: i = 450 is NOW - 300, the last online sample of
      // "down", and i = 150 is NOW - 900 for "seen".
      const double ts = NOW - 1200 + i * 2;
      put(*db, ts, down, "Vox", ts <= NOW - 300 ? 1 : 0, "");
      put(*db, ts, never, "Spare", 0, "");
      put(*db, ts, seen, "Keys", ts <= NOW - 900 ? 1 : 0, "");
    }
    tx.commit();
  }
  HistoryLogger logger;
  // A pass of this process saw one of them already: that is newer than the history's.
  logger.snapshot(nullptr, Json{{"10.9.9.9", Json{{"channels", Json{{"3", Json{{"online", true}}}}}}}}, NOW - 10);
  ASSERT_TRUE(logger.pass());
  const auto got = logged_online({down, never, seen});
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ(*got[0], NOW - 300);
  // A channel with no online sample in the history has no last-online time at all, rather than a
  // time guessed from its first row.
  EXPECT_FALSE(got[1].has_value());
  ASSERT_TRUE(got[2].has_value());
  EXPECT_EQ(*got[2], NOW - 10);
  reset_logged_online_for_tests();
}

TEST_F(HistoryStore, StartupCheckResetsOnlyADamagedFile) {
  { auto db = db_conn(); }
  history_startup_check();
  EXPECT_EQ(corrupt_files(), 0);
  { std::ofstream(history_path(), std::ios::binary | std::ios::trunc) << "not a database at all, not at all....."; }
  history_startup_check();
  EXPECT_EQ(corrupt_files(), 1);
  // The reset only moves the file away; a new one appears when something next calls db_conn().
  EXPECT_FALSE(std::filesystem::exists(history_path()));
}

TEST_F(HistoryStore, NoWritableFolderKeepsAlertsGoing) {
  // A data folder that cannot hold a database (its parent is a file).
  const auto blocker = dir_ / "file";
  // With a plain file as its parent, the data folder cannot be created whatever rights the user
  // has.
  std::ofstream(blocker) << "x";
  core::set_data_dir(blocker / "data");
  HistoryLogger logger;
  EXPECT_FALSE(logger.pass());
  EXPECT_FALSE(logger.pass());
  EXPECT_FALSE(ALERT_STATE.empty());  // the notifier still saw the demo channels
  EXPECT_EQ(history_since(10), Json::object());
  EXPECT_EQ(history_csv(10), "time,ts,key,name,rf_pct,quality,audio_pct,battery,online,flags\r\n");
  EXPECT_EQ(events_since(10), Json::array());
}

TEST_F(HistoryStore, FullDatabaseFailsThePassNotTheStore) {
  auto db = db_conn();
  HistoryLogger logger;
  ASSERT_EQ(logger.snapshot(db.get(), one_device(Json{{"online", true}, {"rf_level", 70}}), NOW), 1);
  SQLite::Statement pages(*db, "PRAGMA page_count");
  pages.executeStep();
  // SQLite keeps this limit per connection, so it has to be set on the same one that snapshot()
  // writes through. Capping at the current page count leaves only the free space inside existing
  // pages.
  db->exec("PRAGMA max_page_count = " + std::to_string(pages.getColumn(0).getInt()));
  Json big = Json::object();
  Json chans = Json::object();
  // The names alone come to 200,000 bytes, so the insert runs out of pages partway and the
  // rollback has rows to undo.
  for (int i = 0; i < 2000; ++i) chans[std::to_string(i)] = Json{{"online", true}, {"name", std::string(100, 'n')}};
  big["10.9.9.9"] = Json{{"channels", chans}};
  try {
    logger.snapshot(db.get(), big, NOW + 2);
    FAIL() << "a full database must fail the pass";
  } catch (const SQLite::Exception& e) {
    EXPECT_FALSE(_db_bad(e)) << e.what();  // full is not damage: no reset
  }
  const Json h = history_since(10);
  EXPECT_EQ(h.size(), 1u);  // the pass rolled back whole; earlier rows stand
  EXPECT_EQ(corrupt_files(), 0);
}

TEST_F(HistoryStore, CsvDialect) {
  {
    auto db = db_conn();
    // 5.25 is exact in binary, so ts prints as 1734258894.75 without rounding digits. The name
    // begins with "=" and gains a leading apostrophe, as "-1" does below; the comma in the flags
    // forces quotes.
    put(*db, NOW - 5.25, "k:1", "=HYPERLINK(1)", 1, "rf,clip");
    put(*db, NOW - 5.25, "k:2", "Pastor HH", 1, "");
    put(*db, NOW - 5.25, "k:3", "a,b \"q\"\nline", 0, "");
    put(*db, NOW - 5.25, "k:4", "-1", 0, "");
  }
  const std::string csv = history_csv(10);
  // Taken from the same helper as local time, so the expected text holds in whatever time zone the
  // test runs.
  const std::string t = core::local_time_text(NOW - 5.25);
  EXPECT_EQ(csv, "time,ts,key,name,rf_pct,quality,audio_pct,battery,online,flags\r\n" + t +
                     ",1734258894.75,k:1,'=HYPERLINK(1),50,N/A,40,4,1,\"rf,clip\"\r\n" + t +
                     ",1734258894.75,k:2,Pastor HH,50,N/A,40,4,1,\r\n" + t +
                     ",1734258894.75,k:3,\"a,b \"\"q\"\"\nline\",50,N/A,40,4,0,\r\n" + t +
                     ",1734258894.75,k:4,'-1,50,N/A,40,4,0,\r\n");
}

// Leaves a database and its CSV where csv_roundtrip_check.py reads them back.
TEST_F(HistoryStore, CsvRoundTripFiles) {
  const char* env = std::getenv("TESS_CSV_OUT");
  const std::string out = env ? env : dir_.string();
  core::set_data_dir(out);
  // A folder named by the environment may still hold the database of an earlier run, whose rows
  // would mix into this CSV.
  std::filesystem::remove(history_path());
  auto db = db_conn();
  const char* names[] = {"=SUM(A1)", "+1",         "-x",         "@me",        "\tTab",     "\rCR", "Pastor HH",
                         "a,b",      "say \"hi\"", "two\nlines", "crlf\r\nin", "Ünïcødé ✓", "",     "plain"};
  double ts = NOW - 600;
  int i = 0;
  for (const char* n : names) {
    put(*db, ts, std::string("10.0.0.") + std::to_string(i % 3) + ":1", n, i % 4 != 1, i % 5 ? "rf,batt" : "");
    // An eighth of a second is exact in binary, so the times stay distinct and survive the trip
    // through text unchanged.
    ts += 0.125;
    ++i;
  }
  // Covers what put() is not used for here: NULL name, RF and quality, a fractional audio level,
  // and a battery text that begins like a formula.
  SQLite::Statement st(*db, "INSERT INTO samples VALUES (?, 'x:1', NULL, NULL, NULL, 12.5, '=batt', 0, '')");
  st.bind(1, ts);
  st.exec();
  ASSERT_TRUE(save_history_csv(std::filesystem::path(out) / "timeline.csv", 60));
  std::ofstream(std::filesystem::path(out) / "events.csv", std::ios::binary) << events_csv(60);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(out) / "timeline.csv.tmp"));
}

TEST_F(HistoryStore, MinsQueryValues) {
  {
    auto db = db_conn();
    // The ages separate the outcomes: 0 and -3 clamp to one minute and reach only the 30-second
    // row, while 5000 clamps to 1440 and takes the 23-hour row but not the 25-hour one. Text that
    // does not parse, "2.5" included, falls back to a window that reaches 300 seconds but not
    // 6000. For "100" the 6000-second row lies exactly on the cutoff and still counts.
    for (double age : {30.0, 300.0, 6000.0, 82800.0, 90000.0}) put(*db, NOW - age, "a:1", "A", 1, "");
  }
  http::RouteTable routes;
  register_monitor_routes(routes);
  // The oldest sample inside tells the window (long windows merge near samples into one point).
  struct Case {
    const char* mins;
    double oldest_age;
  } cases[] = {{"0", 30}, {"", 300}, {"abc", 300}, {"5000", 82800}, {"2.5", 300}, {"-3", 30}, {"100", 6000}};
  for (const auto& c : cases) {
    http::FakeRequest r("GET", std::string("/history?mins=") + c.mins);
    (*routes.find_get("/history"))(r);
    ASSERT_FALSE(r.json()["a:1"].empty()) << c.mins;
    EXPECT_EQ(r.json()["a:1"][0]["t"], NOW - c.oldest_age) << c.mins;
  }
}

}  // namespace
}  // namespace tess::monitor
