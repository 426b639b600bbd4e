/*
 * Tests the site code without a broker: topic names, the rate gate, the outgoing queue, the
 * publisher, the settings and the view of other stations. Times are passed in as plain numbers, so
 * nothing here sleeps. The publisher test drains its queue after each sample and checks which
 * topics went out, while the view test feeds messages in by hand, good and bad, and reads the
 * result back. The last test hands other stages' carriers to the frequency planner and checks the
 * reason it gives for a move.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rf/extra_carriers.h"
#include "site/latest_queue.h"
#include "site/publisher.h"
#include "site/site_settings.h"
#include "site/site_view.h"
#include "site/topics.h"

namespace tess::site {
namespace {

TEST(SiteTopics, LayoutAndParseAreOneTable) {
  struct Case {
    std::string station, channel;
    Part part;
    std::string topic;
  } cases[] = {
      {"Stage A", "", Part::state, "tessarine/fest/Stage A/state"},
      {"Stage A", "10.0.0.5:1", Part::channel, "tessarine/fest/Stage A/channels/10.0.0.5:1"},
      {"B/C", "", Part::meters, "tessarine/fest/B_C/meters"},
      {"#+", "", Part::alerts, "tessarine/fest/__/alerts"},
      {"", "", Part::plan, "tessarine/fest/_/plan"},
      {"A", "x/y+#", Part::channel, "tessarine/fest/A/channels/x_y__"},
  };
  for (const auto& c : cases) {
    // Each case is a round trip. Parsing gives back the cleaned level, not the raw name, so
    // station "B/C" is expected as "B_C".
    const std::string t = topic("fest", c.station, c.part, c.channel);
    EXPECT_EQ(t, c.topic);
    const auto p = parse_topic("fest", t);
    ASSERT_TRUE(p) << t;
    EXPECT_EQ(p->station, level(c.station)) << t;
    EXPECT_EQ(p->part, c.part) << t;
    EXPECT_EQ(p->channel, c.part == Part::channel ? level(c.channel) : "") << t;
  }
  EXPECT_EQ(state_filters("my/site"),
            (std::vector<std::string>{"tessarine/my_site/+/state", "tessarine/my_site/+/channels/+",
                                      "tessarine/my_site/+/alerts", "tessarine/my_site/+/plan"}));
  EXPECT_EQ(meters_filter("my/site"), "tessarine/my_site/+/meters");
}

TEST(SiteTopics, ForeignOrBrokenTopicsAreNotTheSites) {
  for (const char* t :
       {"tessarine/other/A/state", "tessarine/fest/A", "tessarine/fest/A/state/extra", "tessarine/fest/A/channels",
        "tessarine/fest/A/channels/", "tessarine/fest//state", "tessarine/fest/A/photos", "x/fest/A/state", ""})
    EXPECT_FALSE(parse_topic("fest", t)) << t;
}

TEST(SiteRateGate, PassesAtMostOncePerInterval) {
  RateGate gate(0.5);
  int passes = 0;
  // 4 Hz samples for 10 s: 2 Hz at most gets through.
  for (int i = 0; i < 40; ++i) passes += gate.pass(100.0 + i * 0.25);
  // Samples come every 0.25 s and the gate needs 0.5 s, so every second one passes: 20 of 40.
  EXPECT_EQ(passes, 20);
  RateGate slow(0.5);
  EXPECT_TRUE(slow.pass(1.0));
  EXPECT_FALSE(slow.pass(1.49));
  // A gap of exactly the interval passes: 1.5 - 1.0 is 0.5, with no rounding error in these
  // values.
  EXPECT_TRUE(slow.pass(1.5));
}

TEST(SiteLatestQueue, KeepsOnlyTheLatestAndResendsStateNotMeters) {
  // The capacity of 3 counts topics, not messages: writing "a" twice takes one place, which leaves
  // room for "m" and later "b".
  LatestQueue q(3);
  EXPECT_TRUE(q.put("a", "1", true));
  EXPECT_TRUE(q.put("a", "2", true));
  EXPECT_TRUE(q.put("m", "x", false));
  auto first = q.take();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].topic, "a");
  EXPECT_EQ(first[0].payload, "2");  // never the stale "1"
  EXPECT_TRUE(first[0].retain);
  EXPECT_FALSE(first[1].retain);
  // The same retained value again is nothing to send; a changed one is.
  q.put("a", "2", true);
  // The queue remembers what it last handed out for a retained topic, so putting "2" again leaves
  // nothing pending.
  EXPECT_EQ(q.pending(), 0u);
  q.put("a", "3", true);
  EXPECT_EQ(q.pending(), 1u);
  q.take();
  // A new broker session gets the retained state once, not the meters.
  q.resend_all();
  auto again = q.take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].payload, "3");
  // Bounded: a fourth topic does not fit, and is counted.
  EXPECT_TRUE(q.put("b", "1", true));
  EXPECT_FALSE(q.put("c", "1", true));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.dropped(), 1u);
  // take's limit leaves the rest marked.
  q.resend_all();
  EXPECT_EQ(q.take(1).size(), 1u);
  EXPECT_EQ(q.pending(), 1u);
}

// A full card as the publisher receives it, with levels and a photo stamp mixed in, so that the
// tests can show which members are kept off the retained channel topic.
Json card(const std::string& key, double mhz, bool online, Json flags = Json::array()) {
  return Json{{"key", key},          {"name", "Vox " + key}, {"online", online},          {"rf_dbm", -50},
              {"audio_dbfs", -20.5}, {"frequency_mhz", mhz}, {"flags", std::move(flags)}, {"photo_stamp", 123}};
}

TEST(SitePublisher, StateAtOnceMetersAtTwoHertzGoneChannelsDeleted) {
  Publisher pub("fest", "A");
  LatestQueue q;
  Json cards = Json::array({card("k1", 512.1, true), card("k2", 514.0, true, Json::array({"batt"}))});
  pub.sample(cards, nullptr, 10.0, 1000.0, q);
  std::map<std::string, Message> sent;
  // Indexed by topic, because the order in which the queue hands out messages is not what is
  // tested here.
  for (auto& m : q.take()) sent[m.topic] = m;
  ASSERT_TRUE(sent.count("tessarine/fest/A/state"));
  EXPECT_EQ(sent["tessarine/fest/A/state"].payload, "online");
  const Json ch = Json::parse(sent["tessarine/fest/A/channels/k1"].payload);
  EXPECT_EQ(ch["frequency_mhz"], 512.1);
  EXPECT_FALSE(ch.contains("photo_stamp"));  // no photos on the broker
  EXPECT_FALSE(ch.contains("rf_dbm"));       // meters travel apart, not retained
  const Json alerts = Json::parse(sent["tessarine/fest/A/alerts"].payload);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["key"], "k2");
  ASSERT_TRUE(sent.count("tessarine/fest/A/meters"));
  EXPECT_FALSE(sent["tessarine/fest/A/meters"].retain);
  // A meters entry is a pair, the RF level first and the audio level second.
  EXPECT_EQ(Json::parse(sent["tessarine/fest/A/meters"].payload)["k1"][0], -50);

  // 0.25 s later: a frequency change goes at once, the meters wait for their turn.
  cards[0]["frequency_mhz"] = 520.0;
  // Dropping k2 from the cards is how a channel disappears. The next sample must then send an
  // empty retained payload, which is how MQTT clears a retained message.
  cards.erase(1);
  pub.sample(cards, nullptr, 10.25, 1000.25, q);
  sent.clear();
  for (auto& m : q.take()) sent[m.topic] = m;
  EXPECT_EQ(Json::parse(sent["tessarine/fest/A/channels/k1"].payload)["frequency_mhz"], 520.0);
  EXPECT_FALSE(sent.count("tessarine/fest/A/meters"));
  ASSERT_TRUE(sent.count("tessarine/fest/A/channels/k2"));
  EXPECT_EQ(sent["tessarine/fest/A/channels/k2"].payload, "");  // the retained card removed
  EXPECT_TRUE(sent["tessarine/fest/A/channels/k2"].retain);
  // The meters last went out at 10.0, so at 10.5 their half second is over and they pass again.
  pub.sample(cards, nullptr, 10.5, 1000.5, q);
  sent.clear();
  for (auto& m : q.take()) sent[m.topic] = m;
  EXPECT_TRUE(sent.count("tessarine/fest/A/meters"));
  EXPECT_FALSE(sent.count("tessarine/fest/A/channels/k2"));  // deleted once, not every pass
  // Meters alone between the full looks keep the same rate.
  pub.sample_meters(Json{{"k1", Json::array({-41, -9.5})}}, 10.75, 1000.75, q);
  // sample_meters shares the rate limit with sample: 10.75 is just 0.25 s after the last meters,
  // so nothing is queued, while 11.0 is due.
  EXPECT_EQ(q.pending(), 0u);
  pub.sample_meters(Json{{"k1", Json::array({-41, -9.5})}}, 11.0, 1001.0, q);
  const auto m = q.take();
  ASSERT_EQ(m.size(), 1u);
  // The stamp is the wall clock argument, not the monotonic one used for the rate, since another
  // machine has to compare it with its own clock.
  EXPECT_EQ(Json::parse(m[0].payload)["at"], 1001.0);
  EXPECT_EQ(Json::parse(m[0].payload)["k1"][1], -9.5);
}

TEST(SiteSettings, BrokerAddressesAndThePasswordStaysInTheFile) {
  struct Case {
    std::string broker;
    bool tls;
    bool ok;
    std::string host;
    int port;
    bool tls_out;
  } cases[] = {
      {"mqtts://broker.lan:8884", false, true, "broker.lan", 8884, true},
      {"broker.lan", true, true, "broker.lan", 8883, true},
      {"mqtt://10.0.0.2", true, true, "10.0.0.2", 8883, true},  // tls on unless turned off; port follows
      {"mqtt://10.0.0.2", false, true, "10.0.0.2", 1883, false},
      {"[fd00::1]:1884", true, true, "fd00::1", 1884, true},
      {"", true, false, "", 0, false},
      {"host:99999", true, false, "", 0, false},
      {"user@host", true, false, "", 0, false},
      {"host:", true, false, "", 0, false},
  };
  for (const auto& c : cases) {
    SiteSettings s;
    s.broker = c.broker;
    s.tls = c.tls;
    const auto a = broker_address(s);
    ASSERT_EQ(static_cast<bool>(a), c.ok) << c.broker;
    if (!a) continue;
    EXPECT_EQ(a->host, c.host) << c.broker;
    EXPECT_EQ(a->port, c.port) << c.broker;
    EXPECT_EQ(a->tls, c.tls_out) << c.broker;
  }
  // The tls value is text where a bool is expected, so it is skipped while the other two keys of
  // the same change still apply.
  SiteSettings s = apply_change(SiteSettings{}, Json{{"password", "s3cret-pw"}, {"username", "a"}, {"tls", "no"}});
  EXPECT_EQ(s.password, "s3cret-pw");
  EXPECT_TRUE(s.tls);  // a wrong type changes nothing
  EXPECT_EQ(settings_public_json(s).dump().find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(settings_public_json(s)["password_set"], true);
  // A change without a password keeps it; the file has it.
  s = apply_change(s, Json{{"station", "B"}});
  // Goes through the file form and back, the path on which the password must survive.
  EXPECT_EQ(settings_from_json(settings_file_json(s)).password, "s3cret-pw");
}

TEST(SiteViewModel, ShowsStationsAndSurvivesALyingBroker) {
  SiteView v;
  v.take("fest", "tessarine/fest/A/state", "online", 1);
  v.take("fest", "tessarine/fest/A/channels/k1", R"({"key":"k1","name":"Vox","frequency_mhz":512.1,"online":true})", 1);
  v.take("fest", "tessarine/fest/A/alerts", R"([{"key":"k1","flags":["batt"]}])", 1);
  v.take("fest", "tessarine/fest/A/meters", R"({"k1":[-40,-12.5],"at":5})", 1);
  v.take("fest", "tessarine/fest/B/channels/k9", R"({"key":"k9","frequency_mhz":530.0})", 1);
  v.take("fest", "tessarine/fest/B/state", "offline", 2);
  // Junk: not JSON, wrong shapes, other sites, oversize.
  v.take("fest", "tessarine/fest/A/channels/k2", "{not json", 2);
  v.take("fest", "tessarine/fest/A/plan", "[1,2]", 2);
  v.take("other", "tessarine/fest/C/state", "online", 2);
  // One byte over the limit. Station C is not created by this message nor by the one for the other
  // site, so the strips below count three stations: A, B and E.
  v.take("fest", "tessarine/fest/C/meters", std::string(SiteView::MAX_PAYLOAD + 1, ' '), 2);
  v.take("fest", "tessarine/fest/E/channels/k5", R"({"key":5,"name":["x"],"frequency_mhz":600.0})", 2);

  EXPECT_EQ(v.stage("E")["cards"].size(), 1u);  // odd member types: shown, not thrown over
  // B's k9 and E's k5 count here. The k5 card has a number as its key and a list as its name, yet
  // its frequency is usable.
  EXPECT_EQ(v.carriers("A").size(), 2u);
  // An empty payload deletes the card but leaves station E known, so E still has a strip.
  v.take("fest", "tessarine/fest/E/channels/k5", "", 2);
  // The first time is monotonic and gives the seconds since heard. The second is the wall clock,
  // compared with the stamp of 5 in A's meters: 5.25 - 5 is 0.25.
  const Json strips = v.strips(3, 5.25);
  ASSERT_EQ(strips.size(), 3u);
  EXPECT_EQ(strips[0]["station"], "A");
  EXPECT_EQ(strips[0]["state"], "online");
  EXPECT_EQ(strips[0]["alarms"], 1);
  EXPECT_EQ(strips[0]["channels"], 1);
  EXPECT_EQ(strips[0]["meters_age_s"], 0.25);  // by the publisher's own stamp
  EXPECT_EQ(strips[1]["state"], "offline");
  EXPECT_TRUE(strips[1]["meters_age_s"].is_null());
  const Json a = v.stage("A");
  EXPECT_EQ(a["cards"][0]["audio_dbfs"], -12.5);
  EXPECT_TRUE(a["read_only"]);
  EXPECT_TRUE(a["plan"].is_null());
  EXPECT_TRUE(v.stage("nobody").is_null());

  // Carriers: everyone but the asker, offline stations too (their mics still transmit).
  auto from_a = v.carriers("A");
  ASSERT_EQ(from_a.size(), 1u);  // E's card is gone
  EXPECT_EQ(from_a[0].hz, 530000000);
  EXPECT_EQ(from_a[0].station, "B");
  // An empty name matches no station, so A's own carrier is included along with B's.
  EXPECT_EQ(v.carriers("").size(), 2u);
  EXPECT_EQ(v.other_alarms("A").size(), 0u);
  EXPECT_EQ(v.other_alarms("B").size(), 1u);

  // A deleted card goes; a flood of stations stops at the bound.
  v.take("fest", "tessarine/fest/A/channels/k1", "", 4);
  EXPECT_EQ(v.stage("A")["cards"].size(), 0u);
  for (size_t i = 0; i < SiteView::MAX_STATIONS + 50; ++i)
    v.take("fest", "tessarine/fest/s" + std::to_string(i) + "/state", "online", 5);
  // A, B and E already take three places, so 253 of the 306 new names get in and the rest are
  // dropped.
  EXPECT_EQ(v.station_count(), SiteView::MAX_STATIONS);
}

TEST(SiteCoordination, AnotherStagesCarrierIsNamedWhereItMovesAChannel) {
  // The first carrier sits exactly on the Vox channel below and has to push it away. The second is
  // far from both channels and must not appear in their reasons.
  const std::vector<rf::ExtraCarrier> others = {{512100000, "Stage B", "Lead"}, {600000000, "Stage C", ""}};
  std::vector<rf::PlanChannel> rig = {{"10.0.0.5:1", "Vox", "ULXD4D", 512100000, false},
                                      {"10.0.0.5:2", "Gtr", "ULXD4D", 520000000, false}};
  rf::PlanOptions o;
  o.code = "US";
  // The planner gets bare frequencies to avoid. The owners' names are added to the reasons
  // afterwards by name_carrier_owners.
  for (const auto& c : others) o.fixed_hz.push_back(c.hz);
  rf::WholePlan plan = rf::plan_show(rig, o);
  rf::name_carrier_owners(plan, others, rf::DEFAULT_SPACING_HZ);
  ASSERT_EQ(plan.channels.size(), 2u);
  const auto& vox = plan.channels[0];
  EXPECT_EQ(vox.action, rf::PlanAction::retune);
  EXPECT_GE(std::llabs(vox.planned_hz - 512100000), rf::channel_rules(rig[0], o).plan.spacing);
  EXPECT_NE(vox.why.find("Stage B's Lead at 512.100 MHz"), std::string::npos) << vox.why;
  EXPECT_EQ(plan.channels[1].why.find("Stage"), std::string::npos) << plan.channels[1].why;
}

}  // namespace
}  // namespace tess::site
