/*
 * Stores hand-made samples, derives the event log from them and checks messages, order, durations
 * and the CSV text. Most tests also compare events_since, which reads in table order and may split
 * the table among readers, with events_since_ordered, which reads by key and time; the two must
 * agree in full. Sample times are set relative to the fixed NOW, so window edges fall at known
 * ages.
 */
#include "monitor/event_log.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/csv_text.h"
#include "http/fake_request.h"
#include "http/route_table.h"
#include "monitor/history_test_support.h"
#include "monitor/monitor_routes.h"

namespace tess::monitor {
namespace {

using testing::NOW;

// The age is in seconds before NOW, so falling ages are rising times.
struct Sample {
  double age;
  int online;
  const char* flags;
};

class EventLog : public testing::HistoryWorld {
 protected:
  // A fresh world holding these samples of one channel, oldest first.
  void fresh_channel(const std::vector<Sample>& samples) {
    // The cases of a test share one fixture, so it is rebuilt by hand; otherwise samples of an
    // earlier case would join this channel's history.
    TearDown();
    SetUp();
    auto db = db_conn();
    for (const auto& s : samples) put(*db, NOW - s.age, "10.0.0.9:1", "Vox", s.online, s.flags);
  }
};

std::vector<std::string> msgs(const Json& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["msg"].get<std::string>() + "/" + e["kind"].get<std::string>());
  return out;
}

// A window of 1 minute makes events from samples aged 60 s or less, but reads back to 180 s for a
// baseline: the sample aged 150 s makes none itself, yet lets batt at 50 s count as new. Events of
// one sample keep the order they were made in: the online change, new flags, then cleared flags.
// Flags sort by their own text, not their label, so rfint comes before tv although "Inside a TV
// channel" sorts before "RF interference".
TEST_F(EventLog, EpisodesOfOneChannel) {
  struct Case {
    const char* what;
    std::vector<Sample> samples;  // oldest first
    std::vector<std::string> newest_first;
  } cases[] = {
      {"flag starts and clears", {{30, 1, ""}, {20, 1, "rf"}, {10, 1, ""}}, {"Low RF cleared/ok", "Low RF/bad"}},
      {"first sample only sets the baseline", {{20, 1, "rf"}, {10, 1, "rf"}}, {}},
      {"lead-in sample 90 s before the window", {{60 + 90, 1, ""}, {50, 1, "batt"}}, {"Low battery/bad"}},
      {"change between two samples before the window", {{60 + 100, 1, ""}, {60 + 90, 1, "clip"}}, {}},
      {"flag without a label", {{30, 1, ""}, {20, 1, "xyz"}, {10, 1, ""}}, {"xyz cleared/ok", "xyz/bad"}},
      {"offline with problems, back with problems",
       {{40, 1, "batt,rf"}, {30, 0, ""}, {20, 1, "rf,batt"}},
       {"Back online/ok", "Low battery/bad", "Low RF/bad", "Went offline/bad", "Low battery cleared/ok",
        "Low RF cleared/ok"}},
      {"several labels in text order",
       {{30, 1, ""}, {20, 1, "tv,rfint,clip"}},
       {"Audio clipping/bad", "RF interference/bad", "Inside a TV channel/bad"}},
  };
  for (const auto& c : cases) {
    fresh_channel(c.samples);
    const Json ev = events_since(1);
    EXPECT_EQ(msgs(ev), c.newest_first) << c.what;
    EXPECT_EQ(ev, events_since_ordered(1)) << c.what;
    if (!ev.empty()) {
      EXPECT_EQ(ev[0]["key"], "10.0.0.9:1");
      EXPECT_EQ(ev[0]["name"], "Vox");
    }
  }
}

// A duration is the end's time minus its start's: rf from age 50 to 12 gives 38. When rf starts at
// age 100 the sample is read as a baseline but makes no event, so the clearing at age 10 has
// nothing to pair with and carries no dur.
TEST_F(EventLog, ClearingEventsSayHowLongItLasted) {
  struct Case {
    const char* what;
    std::vector<Sample> samples;    // oldest first
    std::vector<std::string> ends;  // clearing events newest first, "msg/seconds" or "msg/-"
  } cases[] = {
      {"one episode", {{150, 1, ""}, {50, 1, "rf"}, {12, 1, ""}}, {"Low RF cleared/38"}},
      {"two episodes, each its own start",
       {{50, 1, ""}, {40, 1, "clip"}, {30, 1, ""}, {20, 1, "clip"}, {8, 1, ""}},
       {"Audio clipping cleared/12", "Audio clipping cleared/10"}},
      {"started before the window", {{150, 1, ""}, {100, 1, "rf"}, {10, 1, ""}}, {"Low RF cleared/-"}},
      {"an outage; problems known only from the first sample",
       {{40, 1, "batt,rf"}, {30, 0, ""}, {16, 1, "rf,batt"}},
       {"Back online/14", "Low battery cleared/-", "Low RF cleared/-"}},
  };
  for (const auto& c : cases) {
    fresh_channel(c.samples);
    const Json ev = events_since(1);
    std::vector<std::string> ends;
    for (const auto& e : ev) {
      if (e["kind"] == "bad") {
        EXPECT_FALSE(e.contains("dur")) << c.what;
        continue;
      }
      ends.push_back(e["msg"].get<std::string>() + "/" +
                     (e.contains("dur") ? std::to_string(std::lround(e["dur"].get<double>())) : "-"));
    }
    EXPECT_EQ(ends, c.ends) << c.what;
    EXPECT_EQ(ev, events_since_ordered(1)) << c.what;
    // The CSV carries the same durations in whole seconds, blank where the start is unknown.
    const std::string csv = events_csv(1);
    for (const auto& end : c.ends) {
      const auto slash = end.find('/');
      const std::string secs = end.substr(slash + 1);
      // The row runs from the comma after the card to the line end, so a blank duration can't
      // match a row that has a number.
      const std::string row = "," + end.substr(0, slash) + "," + (secs == "-" ? "" : secs) + "\r\n";
      EXPECT_NE(csv.find(row), std::string::npos) << c.what << ": " << row << " in\n" << csv;
    }
  }
}

// The flag flips on each of the 701 samples, and the first one only seeds, which makes 700 events
// 2 s apart. The newest 500 reach back 499 steps, to NOW - 998; that is sample 201, an odd one, so
// the oldest event kept is a start with a blank duration.
TEST_F(EventLog, CapsAtTheNewestFiveHundredAndCsvIsOldestFirst) {
  {
    auto db = db_conn();
    SQLite::Transaction tx(*db);
    for (int i = 0; i <= 700; ++i)
      put(*db, NOW - 1400 + i * 2, "a:1", i == 700 ? "=SUM(A1)" : "A", 1, i % 2 ? "rf" : "");
    tx.commit();
  }
  const Json ev = events_since(60);
  ASSERT_EQ(ev.size(), 500u);
  EXPECT_EQ(ev[0]["t"], NOW);
  EXPECT_EQ(ev[499]["t"], NOW - 998);
  const std::string csv = events_csv(60);
  const std::string head = "time,card,event,duration_s\r\n" + core::local_time_text(NOW - 998) + ",A,Low RF,\r\n";
  EXPECT_EQ(csv.substr(0, head.size()), head);
  // A name that begins with an equals sign gets a leading apostrophe, which keeps a spreadsheet
  // from running it as a formula.
  const std::string tail = core::local_time_text(NOW) + ",'=SUM(A1),Low RF cleared,2\r\n";
  EXPECT_EQ(csv.substr(csv.size() - tail.size()), tail);
  size_t rows = 0;
  // Counts line ends: 500 events and the heading.
  for (size_t p = 0; (p = csv.find("\r\n", p)) != std::string::npos; p += 2) ++rows;
  EXPECT_EQ(rows, 501u);
}

// Read by time, b:1 gains clip at age 25, then goes offline and loses clip at age 20. In table
// order the sample aged 25 follows the one aged 20, so the first read gives up and the log is
// derived again in key and time order. At age 20 a:1 comes before b:1 by key, though it was stored
// after it.
TEST_F(EventLog, EqualTimesKeepKeyOrderAndClockStepsBack) {
  {
    auto db = db_conn();
    put(*db, NOW - 30, "b:1", "B", 1, "");
    put(*db, NOW - 30, "a:1", "", 1, "");
    put(*db, NOW - 20, "b:1", "B", 0, "");
    put(*db, NOW - 20, "a:1", "", 0, "");
    // The clock stepped back: a later row with an earlier time.
    put(*db, NOW - 25, "b:1", "B", 1, "clip");
  }
  const Json ev = events_since(1);
  EXPECT_EQ(ev, events_since_ordered(1));
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]["key"], "a:1");
  EXPECT_EQ(ev[1]["key"], "b:1");
  EXPECT_EQ(ev[1]["msg"], "Went offline");
  EXPECT_EQ(ev[2]["msg"], "Audio clipping cleared");
  EXPECT_EQ(ev[3]["msg"], "Audio clipping");
  // A channel with no stored name is listed by its key.
  EXPECT_NE(events_csv(1).find(",a:1,Went offline,\r\n"), std::string::npos);
}

TEST_F(EventLog, SharedReadersMatchTheOrderedPlan) {
  {
    auto db = db_conn();
    SQLite::Transaction tx(*db);
    for (int pass = 0; pass < 600; ++pass)
      for (int k = 0; k < 7; ++k) {
        if (k == 6 && pass < 300) continue;  // a key that joins late
        // Varies the online state, flags and name between samples, so an event that took its name
        // or state from the wrong sample would differ from the ordered plan.
        const int v = (pass * 7 + k * 13) % 29;
        put(*db, NOW - 1500 + pass * 2.5, "k" + std::to_string(k) + ":1", "N" + std::to_string(v % 3), v % 11 != 0,
            v < 4 ? "rf" : (v < 6 ? "rf,clip" : ""));
      }
    tx.commit();
  }
  // Lowers the split threshold to one row, so that these 3900 rows can be shared; the number of
  // readers still depends on the machine.
  set_reader_split_for_tests(1);
  for (int mins : {1, 3, 10, 30}) {
    const Json shared = events_since(mins);
    // Two empty logs would be equal too, so the comparison needs events to mean anything.
    EXPECT_FALSE(shared.empty());
    EXPECT_EQ(shared, events_since_ordered(mins)) << mins;
  }
  // A clock step back seen only across the range boundary still falls back to the ordered read.
  {
    auto db = db_conn();
    put(*db, NOW - 1400, "k0:1", "late", 0, "batt");
  }
  // The 30 minute window reaches back 1800 s and so includes the late row, aged 1400 s.
  EXPECT_EQ(events_since(30), events_since_ordered(30));
}

// Minutes are clamped to 1 through 1440, text that is no number gives the default of 240, and
// spaces around a number are accepted.
TEST_F(EventLog, RouteWindowAndCsvReply) {
  http::RouteTable routes;
  register_monitor_routes(routes);
  struct Case {
    const char* query;
    int mins;
  } cases[] = {{"", 240}, {"?mins=0", 1}, {"?mins=100000", 1440}, {"?mins=abc", 240}, {"?mins=%2030%20", 30}};
  for (const auto& c : cases) {
    http::FakeRequest r("GET", std::string("/eventlog") + c.query);
    (*routes.find_get("/eventlog"))(r);
    EXPECT_EQ(r.json()["mins"], c.mins) << c.query;
    EXPECT_TRUE(r.json()["events"].is_array());
  }
  http::FakeRequest r("GET", "/eventlog?csv=1");
  (*routes.find_get("/eventlog"))(r);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.content_type, "text/csv; charset=utf-8");
  EXPECT_EQ(r.reply_header("Content-Disposition"), "attachment; filename=\"Tessarine-events.csv\"");
  // No samples are stored in this test, so the CSV is the heading alone.
  EXPECT_EQ(r.out, "time,card,event,duration_s\r\n");
}

}  // namespace
}  // namespace tess::monitor
