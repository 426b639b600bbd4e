// The frame of the show-network tests: a private show network (10.10.1.0/24 on the host,
// 10.10.2.0/24 by route), simulated units in namespaces of their own, live-mode tessarine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/net/show_net.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace tess::testing::net {

extern std::string SKIP_REASON;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct UnitDef {
  std::string id;
  std::string cidr;  // "10.10.1.11/24"
  Json def;          // model and anything else of the unit
};

inline std::string ip_of(const std::string& cidr) {
  return cidr.substr(0, cidr.find('/'));
}

class GearNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_network()) GTEST_SKIP() << "show-network tests skipped: " << SKIP_REASON;
    char tmpl[] = "/tmp/tess-gear-net-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "data");
    // The host's show network is 10.10.1.0/24; 10.10.2.0/24 is the same wire, reached by route only.
    net_ =
        std::make_unique<ShowNet>(std::vector<std::string>{"10.10.1.1/24"}, std::vector<std::string>{"10.10.2.0/24"});
  }
  void TearDown() override {
    if (HasFailure() && tess_) {
      std::cout << "---- tessarine output (tail)\n" << tail(tess_->output(), 4000) << "\n";
      for (const auto& [id, u] : units_) std::cout << "---- sim " << id << "\n" << tail(u->sim_output(), 1500) << "\n";
    }
    tess_.reset();
    units_.clear();
    net_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  static std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

  // A self-signed certificate for the SSC v2 units, made for the test.
  void make_cert() {
    ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "2", "-subj", "/CN=ew-dx", "-keyout", (dir_ / "k.pem").string(), "-out",
                   (dir_ / "c.pem").string()}),
              0);
  }
  Json v2_unit(Json def) {
    def["protocol"] = "v2";
    def["cert"] = (dir_ / "c.pem").string();
    def["key"] = (dir_ / "k.pem").string();
    return def;
  }

  // One namespace and one simulator process per unit, all from one scenario file.
  void add_units(const std::vector<UnitDef>& defs, const std::string& family = "shure",
                 const Json& events = Json::array()) {
    Json scenario = {{"name", ::testing::UnitTest::GetInstance()->current_test_info()->name()},
                     {"units", Json::array()},
                     {"events", events}};
    for (const auto& d : defs) {
      Json u = d.def;
      u["id"] = d.id;
      if (!u.contains("family")) u["family"] = family;  // a unit may name its own
      u["ip"] = ip_of(d.cidr);
      scenario["units"].push_back(u);
    }
    scenario_ = dir_ / "scenario.json";
    std::ofstream(scenario_) << scenario.dump(2);
    for (const auto& d : defs) {
      const bool far = d.cidr.rfind("10.10.2.", 0) == 0;
      auto u = std::make_unique<UnitNet>(d.id, d.cidr, std::vector<std::string>{far ? "10.10.1.0/24" : "10.10.2.0/24"});
      u->start_sim(scenario_, {"--only", d.id});
      units_[d.id] = std::move(u);
    }
  }

  void start_tessarine(std::map<std::string, std::string> env = {}) {
    ServerProcess::Options o;
    o.demo = false;
    o.data_dir = dir_ / "data";
    o.env = std::move(env);
    tess_ = std::make_unique<ServerProcess>(o);
  }

  Json status() {
    auto r = fetch(tess_->port(), "GET", "/status");
    if (r.status != 200) return Json::object();
    return Json::parse(r.body, nullptr, false);
  }
  Json devices() {
    Json s = status();
    return s.is_object() && s.contains("devices") ? s["devices"] : Json::object();
  }

  // Polls /status until pred holds or the time is up; false on time-out (with the last
  // devices printed).
  bool wait_for(double seconds, const std::function<bool(const Json& status)>& pred, const std::string& what) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    Json last;
    while (Clock::now() < end) {
      last = status();
      if (last.is_object() && pred(last)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "after " << seconds << " s still not: " << what
                  << "\ndevices: " << (last.contains("devices") ? last["devices"].dump() : "none");
    return false;
  }

  static bool online(const Json& st, const std::string& ip) {
    const Json& d = st["devices"];
    return d.contains(ip) && d[ip].value("online", false);
  }
  static bool channel_online(const Json& st, const std::string& ip, const std::string& ch) {
    const Json& d = st["devices"];
    return d.contains(ip) && d[ip]["channels"].contains(ch) && d[ip]["channels"][ch].value("online", false);
  }

  fs::path dir_, scenario_;
  std::unique_ptr<ShowNet> net_;
  std::map<std::string, std::unique_ptr<UnitNet>> units_;
  std::unique_ptr<ServerProcess> tess_;
};

}  // namespace tess::testing::net
