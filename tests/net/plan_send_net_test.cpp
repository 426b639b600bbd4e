// Live-mode tessarine sends a plan to simulated Shure, SSC and G3 receivers on a private show
// network, reads each frequency back, and undoes it.
#include "tests/net/gear_net.h"

namespace tess::testing::net {
namespace {

using PlanSendNet = GearNet;

std::string freq_of(const Json& st, const std::string& ip, const std::string& ch) {
  const Json& d = st["devices"];
  if (!d.contains(ip) || !d[ip]["channels"].contains(ch)) return "";
  return d[ip]["channels"][ch].value("frequency", "");
}

// A reply other than 200 becomes an object with status and body but no "ok", so a caller's
// value("ok", false) reads false and the dump shows what came back.
Json post(int port, const std::string& path, const std::string& body = "") {
  auto r = fetch(port, "POST", path, body, {{"Content-Type", "text/csv"}});
  return r.status == 200 ? Json::parse(r.body, nullptr, false) : Json{{"status", r.status}, {"body", r.body}};
}

// Polls the send job until it is over; the job's items by key.
Json job_items(int port, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  Json job;
  while (Clock::now() < end) {
    auto r = fetch(port, "GET", "/rf/plan/send");
    if (r.status == 200) {
      job = Json::parse(r.body, nullptr, false)["job"];
      // A job that is not an object yet, or that has no "running" field, counts as unfinished, and
      // polling goes on.
      if (job.is_object() && !job.value("running", true)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Json by_key = Json::object();
  if (job.is_object())
    for (const Json& it : job["items"]) by_key[it.value("key", "")] = it;
  return by_key;
}

TEST_F(PlanSendNet, APlanGoesToShureAndSscReceiversIsReadBackAndUndone) {
  // The "deaf" unit differs from "ssc" in freq_writes: with "ignore" it stays on 530.0 whatever it
  // is sent, which later gives the timeout case.
  add_units({{"shure", "10.10.1.11/24",
              Json{{"family", "shure"},
                   {"model", "ULXD4D"},
                   {"slp", "off"},
                   {"channels", Json::array({Json{{"name", "Vox"}, {"frequency", 512.1}, {"rf_dbm", -128}},
                                             Json{{"name", "Gtr"}, {"frequency", 514.0}, {"rf_dbm", -128}}})}}},
             {"ssc", "10.10.1.31/24",
              Json{{"family", "sennheiser_ssc"},
                   {"protocol", "v1"},
                   {"channels", Json::array({Json{{"name", "Lead"}, {"frequency", 520.0}, {"rf_dbm", -60}}})}}},
             {"deaf", "10.10.1.32/24",
              Json{{"family", "sennheiser_ssc"},
                   {"protocol", "v1"},
                   {"freq_writes", "ignore"},
                   {"channels", Json::array({Json{{"name", "Deaf"}, {"frequency", 530.0}, {"rf_dbm", -60}}})}}}});
  start_tessarine(
      {{"SHURE_IPS", "10.10.1.11"}, {"SENNHEISER_IPS", "10.10.1.31,10.10.1.32"}, {"LAKE_IP", "10.10.1.254"}});
  // The plan is imported only after all three have reported, because the changes are the
  // difference between the plan and the frequencies read from the receivers.
  ASSERT_TRUE(wait_for(
      40,
      [&](const Json& st) {
        return freq_of(st, "10.10.1.11", "1") == "512.100 MHz" && freq_of(st, "10.10.1.31", "1") == "520.000 MHz" &&
               freq_of(st, "10.10.1.32", "1") == "530.000 MHz";
      },
      "every receiver reporting its frequency"));
  const int port = tess_->port();

  // A list from another tool becomes the plan: three channels retune, one stays.
  Json plan = post(port, "/rf/plan/import", "Name,MHz\nVox,512.600\nGtr,514.000\nLead,521.250\nDeaf,531.000\n");
  ASSERT_EQ(plan.value("ok", false), true) << plan.dump();

  // First the list of changes; the SSC channels hear their transmitters, so they are on air.
  Json preview = post(port, "/rf/plan/send");
  ASSERT_EQ(preview.value("ok", false), true) << preview.dump();
  // Vox goes from 512.1 to 512.6, Lead from 520.0 to 521.25 and Deaf from 530.0 to 531.0; Gtr is
  // already on 514.0 and drops out.
  ASSERT_EQ(preview["changes"].size(), 3u) << preview.dump();
  EXPECT_EQ(preview["on_air"], true);
  // Leaves out on_air=1 on purpose: the reply must ask for it, and Lead must still be on its old
  // frequency afterwards.
  Json refused = post(port, "/rf/plan/send?confirm=1");
  EXPECT_EQ(refused.value("need_on_air", false), true) << "on-air channels need the second confirmation";
  EXPECT_EQ(freq_of(status(), "10.10.1.31", "1"), "520.000 MHz") << "nothing sent before it";

  Json sent = post(port, "/rf/plan/send?confirm=1&on_air=1");
  ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
  Json items = job_items(port, 30);
  EXPECT_EQ(items["10.10.1.11:1"].value("state", ""), "verified") << items.dump();
  EXPECT_EQ(items["10.10.1.31:1"].value("state", ""), "verified") << items.dump();
  EXPECT_EQ(items["10.10.1.32:1"].value("state", ""), "timeout") << "a unit that ignores it is shown, not retried";
  const Json st = status();
  EXPECT_EQ(freq_of(st, "10.10.1.11", "1"), "512.600 MHz");
  EXPECT_EQ(freq_of(st, "10.10.1.11", "2"), "514.000 MHz");
  EXPECT_EQ(freq_of(st, "10.10.1.31", "1"), "521.250 MHz");
  EXPECT_EQ(freq_of(st, "10.10.1.32", "1"), "530.000 MHz");

  // Not for phones.
  EXPECT_EQ(fetch(port, "POST", "/rf/plan/undo", "", {}, "127.0.0.2").status, 403);

  // One Undo puts back what went out.
  Json undo = post(port, "/rf/plan/undo");
  // The phone's refused request must not have used up the undo, or this one would fail.
  ASSERT_EQ(undo.value("ok", false), true) << undo.dump();
  items = job_items(port, 30);
  EXPECT_EQ(items["10.10.1.11:1"].value("state", ""), "verified") << items.dump();
  EXPECT_EQ(items["10.10.1.31:1"].value("state", ""), "verified") << items.dump();
  // The command that went out unanswered goes back too: the unit may have taken it late.
  EXPECT_EQ(items["10.10.1.32:1"].value("to_mhz", 0.0), 530.0) << items.dump();
  EXPECT_EQ(freq_of(status(), "10.10.1.11", "1"), "512.100 MHz");
  EXPECT_EQ(freq_of(status(), "10.10.1.31", "1"), "520.000 MHz");
  // The default is true here, so only a 200 reply that says "ok": false passes; an HTTP error
  // would fail the check.
  EXPECT_EQ(post(port, "/rf/plan/undo").value("ok", true), false) << "one Undo";
}

// SSC v2 and G3 units that take the new frequency, refuse it or ignore it. A refusal over SSC
// v2 is an HTTP error, shown at once; G3 answers a refused value with "Invalid command" over UDP.
TEST_F(PlanSendNet, SscV2AndG3UnitsTakeRefuseOrIgnoreTheirFrequency) {
  // The SSC v2 units speak HTTPS, so the certificate is made before they are defined.
  make_cert();
  struct Case {
    const char* id;
    const char* ip;
    const char* writes;
    const char* name;
    double from_mhz, to_mhz;
    const char* state;
  };
  // Each row gives the frequency the unit starts on, the one the plan asks for and the state its
  // item must end in. Names must be unique, since the imported list ties a frequency to a channel
  // by name alone.
  const Case cases[] = {
      {"v2-takes", "10.10.1.41", "accept", "DxA", 542.9, 544.0, "verified"},
      {"v2-refuses", "10.10.1.42", "refuse", "DxB", 546.9, 548.0, "failed"},
      {"v2-ignores", "10.10.1.43", "ignore", "DxC", 550.9, 552.0, "timeout"},
      {"g3-takes", "10.10.1.21", "accept", "G3A", 518.2, 519.5, "verified"},
      {"g3-refuses", "10.10.1.22", "refuse", "G3B", 522.2, 523.5, "failed"},
      {"g3-ignores", "10.10.1.23", "ignore", "G3C", 526.2, 527.5, "timeout"},
  };
  std::vector<UnitDef> defs;
  std::string list = "Name,MHz\n", g3_ips;
  for (const Case& c : cases) {
    // The second character of the id picks the family: "v2-takes" has '2' and "g3-takes" has '3'.
    // A new row must keep to this pattern.
    const bool v2 = c.id[1] == '2';
    Json def =
        v2 ? v2_unit(Json{{"family", "sennheiser_ssc"},
                          {"password", "pw"},
                          {"model", "EW-DX EM 2"},
                          {"channels", Json::array({Json{{"name", c.name}, {"frequency", c.from_mhz}}})}})
           : Json{{"family", "sennheiser_g3"}, {"model", "EM 300 G3"}, {"name", c.name}, {"frequency", c.from_mhz}};
    def["freq_writes"] = c.writes;
    defs.push_back({c.id, std::string(c.ip) + "/24", def});
    if (!v2) g3_ips += (g3_ips.empty() ? "" : ",") + std::string(c.ip);
    // std::to_string writes six decimals, so the first row becomes "DxA,544.000000".
    list += std::string(c.name) + "," + std::to_string(c.to_mhz) + "\n";
  }
  add_units(defs);
  // Written before the program starts, with the password the v2 units were given. It takes the
  // first three rows by index, so those must stay the v2 units; the G3 addresses go in through the
  // environment instead.
  std::ofstream(dir_ / "data" / "sennheiser.json")
      << Json{{"ips", {cases[0].ip, cases[1].ip, cases[2].ip}}, {"v2_user", "api"}, {"v2_pass", "pw"}}.dump();
  start_tessarine({{"SENNHEISER_G3_IPS", g3_ips}, {"LAKE_IP", "10.10.1.254"}});
  char want[32];
  ASSERT_TRUE(wait_for(
      40,
      [&](const Json& st) {
        for (const Case& c : cases) {
          // Three decimals, as the status shows them: 542.9 becomes "542.900 MHz". The buffer is
          // shared with the final loop, which fills it again for each case.
          std::snprintf(want, sizeof want, "%.3f MHz", c.from_mhz);
          if (freq_of(st, c.ip, "1") != want) return false;
        }
        return true;
      },
      "every receiver reporting its frequency"));
  const int port = tess_->port();
  Json plan = post(port, "/rf/plan/import", list);
  ASSERT_EQ(plan.value("ok", false), true) << plan.dump();
  Json preview = post(port, "/rf/plan/send");
  ASSERT_EQ(preview["changes"].size(), std::size(cases)) << preview.dump();
  // Both confirmations go out at once, as the two-step exchange is covered by the test above.
  Json sent = post(port, "/rf/plan/send?confirm=1&on_air=1");
  ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
  const Json items = job_items(port, 30);
  const Json st = status();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Json& item = items[std::string(c.ip) + ":1"];
    EXPECT_EQ(item.value("state", ""), c.state) << items.dump();
    // Only the G3 refusal has its text checked, since that wording is the receiver's own answer.
    if (std::string(c.id) == "g3-refuses") EXPECT_NE(item.value("why", "").find("Invalid command"), std::string::npos);
    // Only a verified write may move the frequency: v2-takes must show 544.000 MHz, while
    // v2-refuses must still show 546.900 MHz.
    std::snprintf(want, sizeof want, "%.3f MHz", std::string(c.state) == "verified" ? c.to_mhz : c.from_mhz);
    EXPECT_EQ(freq_of(st, c.ip, "1"), want);
  }
}

}  // namespace
}  // namespace tess::testing::net
