// A festival site: a real mosquitto broker (TLS, a password file, one user per station with
// an ACL) in a namespace of its own, four live stations each with a simulated receiver in
// theirs, and a site view on the host side of the show network.
#include <signal.h>

#include <fstream>
#include <map>

#include "tests/net/gear_net.h"

namespace tess::testing::net {
namespace {

const std::string BROKER_IP = "10.10.1.5";
const std::string MOSQUITTO = "/usr/sbin/mosquitto";
constexpr int STATION_PORT = 18300;

class SiteNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_network()) GTEST_SKIP() << "show-network tests skipped: " << SKIP_REASON;
    if (!fs::exists(MOSQUITTO)) GTEST_SKIP() << "mosquitto is not installed (tools/bootstrap.sh installs it)";
    char tmpl[] = "/tmp/tess-site-net-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    net_ = std::make_unique<ShowNet>(std::vector<std::string>{"10.10.1.1/24"});
    make_certs();
    make_broker_files();
  }
  void TearDown() override {
    if (HasFailure()) {
      if (broker_ && broker_helper_ >= 0) std::cout << "---- broker\n" << tail(broker_->helper_output(broker_helper_));
      for (auto& [name, st] : stations_)
        std::cout << "---- station " << name << "\n" << tail(st.net->helper_output(st.helper)) << "\n";
      if (view_) std::cout << "---- site view\n" << tail(view_->output()) << "\n";
    }
    view_.reset();
    stations_.clear();
    broker_.reset();
    net_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  static std::string tail(const std::string& s) { return s.size() > 3000 ? s.substr(s.size() - 3000) : s; }

  void make_certs() {
    const fs::path c = dir_ / "certs";
    fs::create_directories(c);
    auto ssl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "/usr/bin/openssl");
      must(args);
    };
    ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=site-test-ca", "-keyout",
         (c / "ca.key").string(), "-out", (c / "ca.pem").string()});
    ssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + BROKER_IP, "-keyout", (c / "broker.key").string(),
         "-out", (c / "broker.csr").string()});
    std::ofstream(c / "ext") << "subjectAltName=IP:" << BROKER_IP << "\n";
    ssl({"x509", "-req", "-in", (c / "broker.csr").string(), "-CA", (c / "ca.pem").string(), "-CAkey",
         (c / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", (c / "ext").string(), "-out",
         (c / "broker.pem").string()});
  }

  void make_broker_files() {
    const fs::path pw = dir_ / "passwd";
    std::ofstream(pw).close();
    for (const char* user : {"A", "B", "C", "D", "view"})
      must({"/usr/bin/mosquitto_passwd", "-b", pw.string(), user, pass(user)});
    // Each station writes only its own tree; everyone with a login reads the site.
    std::ofstream(dir_ / "acl") << "pattern readwrite tessarine/fest/%u/#\npattern read tessarine/fest/#\n";
    std::ofstream(dir_ / "mosquitto.conf") << "listener 8883 " << BROKER_IP << "\n"
                                           << "cafile " << (dir_ / "certs/ca.pem").string() << "\n"
                                           << "certfile " << (dir_ / "certs/broker.pem").string() << "\n"
                                           << "keyfile " << (dir_ / "certs/broker.key").string() << "\n"
                                           << "allow_anonymous false\npassword_file " << pw.string() << "\n"
                                           << "acl_file " << (dir_ / "acl").string() << "\n"
                                           << "persistence false\nuser root\n";
  }
  static std::string pass(const std::string& user) { return "pw-of-" + user; }

  void start_broker() {
    if (!broker_) broker_ = std::make_unique<UnitNet>("broker", BROKER_IP + "/24");
    broker_helper_ = broker_->start_helper({MOSQUITTO, "-c", (dir_ / "mosquitto.conf").string()}, {}, true);
  }
  void kill_broker() { broker_->stop_helper(broker_helper_); }

  Json site_setting(const std::string& station, const std::string& user, const std::string& password) {
    return Json{{"enabled", true},
                {"broker", "mqtts://" + BROKER_IP + ":8883"},
                {"site", "fest"},
                {"station", station},
                {"username", user},
                {"password", password},
                {"ca_file", (dir_ / "certs/ca.pem").string()}};
  }

  struct Station {
    std::unique_ptr<UnitNet> net;
    fs::path data;
    int helper = -1;
  };

  // A station in its own namespace: a simulated two-channel receiver beside it and live-mode
  // tessarine reading it.
  void add_station(const std::string& name, int n, double mhz1, double mhz2, const Json& location = nullptr) {
    Station st;
    const std::string ip = "10.10.1." + std::to_string(20 + n);
    // Each stage's gear sits on a network of its own (a veth pair inside the namespace); only the station
    // reaches the site's network.
    const std::string rx = "10.20." + std::to_string(n) + ".2";
    st.net = std::make_unique<UnitNet>("st" + name, ip + "/24");
    for (std::vector<std::string> cmd :
         {std::vector<std::string>{"link", "add", "gear0", "type", "veth", "peer", "name", "gear1"},
          {"addr", "add", rx + "/24", "dev", "gear0"},
          {"link", "set", "gear0", "up"},
          {"link", "set", "gear1", "up"}}) {
      cmd.insert(cmd.begin(), "/usr/sbin/ip");
      ASSERT_EQ(st.net->exec(cmd), 0);
    }
    Json scenario = {
        {"name", name},
        {"units",
         Json::array(
             {Json{{"id", "rx" + name},
                   {"family", "shure"},
                   {"model", "ULXD4D"},
                   {"slp", "off"},
                   {"ip", rx},
                   {"channels", Json::array({Json{{"name", name + " Vox"}, {"frequency", mhz1}, {"rf_dbm", -60}},
                                             Json{{"name", name + " Gtr"}, {"frequency", mhz2}, {"rf_dbm", -60}}})}}})},
        {"events", Json::array()}};
    const fs::path sc = dir_ / ("scenario-" + name + ".json");
    std::ofstream(sc) << scenario.dump(2);
    st.net->start_sim(sc, {"--only", "rx" + name});
    st.data = dir_ / ("data-" + name);
    fs::create_directories(st.data);
    std::ofstream(st.data / "site.json") << site_setting(name, name, pass(name)).dump();
    if (!location.is_null()) std::ofstream(st.data / "location.json") << location.dump();
    st.helper = st.net->start_helper(
        {TESS_BINARY}, {"TESSARINE_DATA_DIR=" + st.data.string(), "PALISADE_PORT=" + std::to_string(STATION_PORT),
                        "SHURE_IPS=" + rx, "LAKE_IP=10.10.1.254", "XDG_RUNTIME_DIR=" + st.data.string()});
    stations_[name] = std::move(st);
  }

  // HTTP to a station from inside its namespace, where it is the host.
  Json station_get(const std::string& name, const std::string& path, const std::string& method = "GET") {
    std::string out;
    const int rc = stations_.at(name).net->exec(
        {"/usr/bin/curl", "-s", "-m", "5", "-X", method, "http://127.0.0.1:" + std::to_string(STATION_PORT) + path},
        &out);
    if (rc != 0) return Json::object();
    Json j = Json::parse(out, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
  }

  void start_view(const Json& setting) {
    const fs::path data = dir_ / "data-view";
    fs::create_directories(data);
    std::ofstream(data / "site.json") << setting.dump();
    ServerProcess::Options o;
    o.demo = false;
    o.data_dir = data;
    o.args = {"--site-view"};
    view_ = std::make_unique<ServerProcess>(o);
  }
  Json view_get(const std::string& path) {
    auto r = fetch(view_->port(), "GET", path);
    return r.status == 200 ? Json::parse(r.body, nullptr, false) : Json{{"status", r.status}, {"body", r.body}};
  }

  bool wait_for(double seconds, const std::function<bool()>& pred) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return pred();
  }

  static Json strip_of(const Json& site, const std::string& station) {
    if (site.contains("strips"))
      for (const Json& s : site["strips"])
        if (s.value("station", "") == station) return s;
    return nullptr;
  }
  // Every named station online in the view with both its cards, each heard within max_heard_s.
  bool view_shows(const std::vector<std::string>& names, Json* last = nullptr, double max_heard_s = 1e9) {
    const Json site = view_get("/site");
    if (last) *last = site;
    if (!site.contains("link") || !site["link"].value("connected", false)) return false;
    for (const auto& n : names) {
      const Json s = strip_of(site, n);
      if (s.is_null() || s.value("state", "") != "online" || s.value("channels", 0) != 2 ||
          s.value("heard_s", 1e9) > max_heard_s)
        return false;
    }
    return true;
  }

  fs::path dir_;
  std::unique_ptr<ShowNet> net_;
  std::unique_ptr<UnitNet> broker_;
  int broker_helper_ = -1;
  std::map<std::string, Station> stations_;
  std::unique_ptr<ServerProcess> view_;
};

TEST_F(SiteNet, FourStagesOneBrokerThroughBrokerLossAndAPulledCable) {
  start_broker();
  // Stage A plans in Canada (no TV lookup needed); its Vox sits 100 kHz from stage B's Vox.
  add_station("A", 1, 520.1, 530.0, Json{{"country", "CA"}});
  add_station("B", 2, 520.0, 522.0);
  add_station("C", 3, 540.0, 542.0);
  add_station("D", 4, 550.0, 552.0);
  start_view(site_setting("", "view", pass("view")));

  Json last;
  ASSERT_TRUE(wait_for(40, [&] { return view_shows({"A", "B", "C", "D"}, &last); })) << last.dump();
  EXPECT_EQ(last["link"]["connected"], true);
  EXPECT_TRUE(last["station"].is_null());  // a site view alone is no station
  // The cards of every stage, read-only, with their own frequencies.
  const std::map<std::string, double> vox = {{"A", 520.1}, {"B", 520.0}, {"C", 540.0}, {"D", 550.0}};
  for (const auto& [name, mhz] : vox) {
    const Json stage = view_get("/site/stage?station=" + name);
    ASSERT_EQ(stage.value("ok", false), true) << stage.dump();
    EXPECT_EQ(stage["read_only"], true);
    ASSERT_EQ(stage["cards"].size(), 2u) << stage.dump();
    bool found = false;
    for (const Json& c : stage["cards"])
      if (c.value("name", "") == name + " Vox") {
        found = true;
        EXPECT_EQ(c["frequency_mhz"], mhz) << name;
        EXPECT_EQ(c["online"], true) << name;
        EXPECT_FALSE(c.contains("photo_stamp"));
      }
    EXPECT_TRUE(found) << stage.dump();
  }

  // Stage A plans: its Vox leaves stage B's carrier, and the plan says whose it was.
  ASSERT_TRUE(wait_for(10, [&] { return station_get("A", "/status")["site"].value("stations", 0) >= 4; }));
  const Json plan = station_get("A", "/rf/plan?search=0&backups=0", "POST");
  ASSERT_EQ(plan.value("ok", false), true) << plan.dump();
  const std::vector<double> b_carriers = {520.0, 522.0};
  bool vox_moved = false;
  for (const Json& c : plan["plan"]["channels"]) {
    const Json planned = c["planned_mhz"];
    ASSERT_TRUE(planned.is_number()) << c.dump();
    for (double b : b_carriers) EXPECT_GE(std::abs(planned.get<double>() - b), 0.2) << c.dump();
    if (c.value("name", "") == "A Vox") {
      vox_moved = c.value("action", "") == "retune";
      EXPECT_NE(c.value("why", "").find("B's B Vox at 520.000 MHz"), std::string::npos) << c.dump();
    }
  }
  EXPECT_TRUE(vox_moved) << plan.dump();
  // The plan reaches the others through the broker.
  ASSERT_TRUE(wait_for(5, [&] {
    const Json st = view_get("/site/stage?station=A");
    return st["plan"].is_object() && st["plan"]["channels"].size() == 2;
  }));

  // The broker dies mid-show: every station goes on answering with its gear online.
  kill_broker();
  ASSERT_TRUE(wait_for(10, [&] { return !view_get("/site")["link"].value("connected", true); }));
  for (const char* name : {"A", "B", "C", "D"}) {
    const Json st = station_get(name, "/status");
    ASSERT_TRUE(st.contains("devices")) << name;
    bool any_online = false;
    for (const auto& [ip, dev] : st["devices"].items())
      for (const auto& [n, ch] : dev["channels"].items()) any_online |= ch.value("online", false);
    EXPECT_TRUE(any_online) << name << " " << st["devices"].dump();
    EXPECT_EQ(st["site"]["connected"], false) << name;
  }
  // Back within 5 s of the broker's return, with the current state (its memory went with it).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  start_broker();
  const auto back = Clock::now();
  auto since_back = [&] { return std::chrono::duration<double>(Clock::now() - back).count(); };
  // Heard since the broker's return: what the view held from before does not count.
  EXPECT_TRUE(wait_for(5, [&] { return view_shows({"A", "B", "C", "D"}, &last, since_back()); })) << last.dump();
  const double back_s = since_back();
  std::cout << "site view back " << back_s << " s after the broker\n";

  // Stage D's cable is pulled: the broker's last will for it says offline.
  stations_.at("D").net->cable(false);
  EXPECT_TRUE(wait_for(25, [&] { return strip_of(view_get("/site"), "D").value("state", "") == "offline"; }))
      << view_get("/site").dump();
  EXPECT_EQ(strip_of(view_get("/site"), "A").value("state", ""), "online");
}

TEST_F(SiteNet, AWrongPasswordIsRefusedWithAClearMessage) {
  start_broker();
  start_view(site_setting("", "view", "not-the-password"));
  Json last;
  ASSERT_TRUE(wait_for(15, [&] {
    last = view_get("/site");
    return last["link"]["error"].is_string();
  }));
  EXPECT_EQ(last["link"]["connected"], false);
  EXPECT_NE(last["link"]["error"].get<std::string>().find("wrong user name or password"), std::string::npos)
      << last.dump();
  EXPECT_EQ(last["link"]["error"].get<std::string>().find("not-the-password"), std::string::npos);
  EXPECT_EQ(view_->output().find("not-the-password"), std::string::npos);
  // The settings page shows that a password is set, never which.
  const Json settings = view_get("/site/settings");
  EXPECT_EQ(settings["password_set"], true);
  EXPECT_EQ(settings.dump().find("not-the-password"), std::string::npos);
}

}  // namespace
}  // namespace tess::testing::net
