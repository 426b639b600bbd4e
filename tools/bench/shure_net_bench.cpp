// Live-mode figures of the Shure client against simulated racks, all inside a private
// network namespace of this process (see tests/net/show_net.h):
//   meters     64 units x 4 channels streaming at 100 ms: tessarine's CPU, and the age of a
//              meter value in /status from the unit's send (the units stamp their values);
//   discovery  16 units on the host's /24, found by the sweep: time to all cards;
//   cable      a pulled cable: time until the card is offline.
// Usage: shure_net_bench [meters|discovery|cable]... (default: all three), as root.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "sim/shure/shure_unit.h"
#include "tests/net/show_net.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tools/bench/net_bench.h"

namespace {

using namespace tess::testing;
using namespace tess::testing::net;
using tess::bench::cpu_seconds;
namespace fs = std::filesystem;
using namespace tess::bench;

// Wall-clock nanoseconds, comparable with the send times that the simulator process writes to its
// stamp log.
long long wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A scratch folder that lives as long as one part of the bench. Each part declares it first, so it
// is removed last, after the server and the simulators that use it have gone.
struct Tmp {
  fs::path dir;
  Tmp() {
    char t[] = "/tmp/tess-shure-bench-XXXXXX";
    dir = ::mkdtemp(t);
    fs::create_directories(dir / "data");
  }
  ~Tmp() {
    std::error_code ec;
    // The error code form doesn't throw on a failed removal, which matters in a destructor.
    fs::remove_all(dir, ec);
  }
};

// Starts a server on the given data folder. LAKE_IP is set here for each part, replacing any value
// in the caller's map; `env` is taken by value so that it can be changed and moved on.
std::unique_ptr<ServerProcess> start_tessarine(const fs::path& data, std::map<std::string, std::string> env) {
  ServerProcess::Options o;
  o.demo = false;
  o.data_dir = data;
  env["LAKE_IP"] = "10.10.1.254";
  o.env = std::move(env);
  return std::make_unique<ServerProcess>(o);
}

// Runs two windows of 30 s on one server: the first measures CPU under one /status a second, the
// second polls faster and collects stamped readings. Those are matched with the simulator's log
// only after it has stopped, so the matching costs nothing during the measurement.
void meters() {
  constexpr int UNITS = 64, CHANNELS = 4;
  Tmp tmp;
  ShowNet net({"10.10.1.1/24"});
  Json scenario = {{"name", "bench 64 x 4"}, {"units", Json::array()}};
  for (int i = 0; i < UNITS; ++i) {
    scenario["units"].push_back({{"id", "u" + std::to_string(i)},
                                 {"family", "shure"},
                                 {"model", "AD4Q"},
                                 {"ip", "10.10.1." + std::to_string(101 + i)},
                                 {"slp", "off"},
                                 {"stamp", true}});
  }
  std::ofstream(tmp.dir / "bench.json") << scenario.dump();
  // One rack namespace holds all 64 addresses; one simulator process serves them.
  UnitNet rack("rack", "10.10.1.101/24");
  for (int i = 1; i < UNITS; ++i) rack.add_address("10.10.1." + std::to_string(101 + i) + "/24");
  const fs::path stamps = tmp.dir / "stamps.txt";
  rack.start_sim(tmp.dir / "bench.json", {"--stamp-log", stamps.string()});

  auto tess = start_tessarine(tmp.dir / "data", {{"SHURE_IPS", "10.10.1.101-164"}});
  const auto t0 = Steady::now();
  // Waits up to 60 s and then goes on with however many channels are online, which the next line
  // reports.
  while (since(t0) < 60 && online_channels(devices(tess->port())) < UNITS * CHANNELS) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const int live = online_channels(devices(tess->port()));
  std::printf("meters: %d of %d channels online after %.1f s\n", live, UNITS * CHANNELS, since(t0));
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the connect bursts and the first scan settle

  // CPU with a dashboard's load: one /status a second.
  const double window = 30;
  double c0 = cpu_seconds(tess->pid());
  auto w0 = Steady::now();
  while (since(w0) < window) {
    devices(tess->port());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // CPU seconds over elapsed seconds, divided by the time really taken because the last pass can
  // overrun the window: 1.5 s in 30 s is 5 %.
  const double cpu_dash = (cpu_seconds(tess->pid()) - c0) / since(w0) * 100;

  // Age of what /status shows, polled at random moments (about 10 a second).
  struct Seen {
    // Wall-clock time, since it is compared with the log of another process.
    long long at;
    std::string ip;
    int ch, idx;
  };
  std::vector<Seen> seen;
  std::mt19937 rng(7);
  // Pauses of 50 to 150 ms average 100 ms. Their random length keeps the polls from falling into
  // step with the units' own 100 ms rhythm, which would sample the same age again and again.
  std::uniform_int_distribution<int> gap(50, 150);
  // Both baselines are taken anew, so the second CPU figure leaves out the first window.
  c0 = cpu_seconds(tess->pid());
  w0 = Steady::now();
  const long long window_start = wall_ns();
  int polls = 0;
  std::vector<double> latency;
  while (since(w0) < window) {
    const auto asked = Steady::now();
    Json d = devices(tess->port());
    const long long at = wall_ns();  // after the whole reply arrived: an upper bound of the age
    latency.push_back(since(asked) * 1000);
    ++polls;
    for (auto& [ip, dev] : d.items()) {
      for (auto& [ch, c] : dev["channels"].items()) {
        // A channel without both levels as numbers carries no stamp to decode.
        if (!c["rf_level"].is_number() || !c["q_level"].is_number()) continue;
        const int rf = c["rf_level"].get<int>(), q = c["q_level"].get<int>();
        seen.push_back({at, ip, std::stoi(ch), tess::sim::shure::stamp_index(rf, q)});
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
  }
  const double cpu_polled = (cpu_seconds(tess->pid()) - c0) / since(w0) * 100;
  const std::string said = tess->output();
  size_t silences = 0;
  // Counts the message in all the server has printed since its launch, so silences before the two
  // windows are included.
  for (size_t at = said.find("Nothing received"); at != std::string::npos; at = said.find("Nothing received", at + 1))
    ++silences;
  std::printf("meters: connections tessarine found silent and reopened during the run: %zu\n", silences);
  // The log is complete only once the simulator has stopped.
  rack.stop_sim();

  std::map<std::string, std::vector<long long>> sent;                        // "ip ch idx" to send times
  // Keeps each channel's sends in log order whatever their index; it is used only to explain old
  // readings.
  std::map<std::string, std::vector<std::pair<long long, int>>> by_channel;  // "ip ch" to (send time, index)
  std::ifstream in(stamps);
  long long ns;
  std::string ip;
  int ch, idx;
  size_t lines = 0;
  long long first = 0, last = 0;
  while (in >> ns >> ip >> ch >> idx) {
    sent[ip + " " + std::to_string(ch) + " " + std::to_string(idx)].push_back(ns);
    by_channel[ip + " " + std::to_string(ch)].push_back({ns, idx});
    // The span from the first to the last stamp is the time base for the message rate: 64 x 4
    // channels at 10 a second would give 2560 a second.
    if (!lines) first = ns;
    last = ns;
    ++lines;
  }
  std::vector<double> ages;
  size_t unmatched = 0;
  for (const auto& s : seen) {
    auto it = sent.find(s.ip + " " + std::to_string(s.ch) + " " + std::to_string(s.idx));
    if (it == sent.end()) {
      ++unmatched;
      continue;
    }
    // The first send after the reading; the one before it is the newest that can have produced the
    // value. If there is none before it, the index was sent only later and the reading counts as
    // unmatched.
    auto after = std::upper_bound(it->second.begin(), it->second.end(), s.at);
    if (after == it->second.begin()) {
      ++unmatched;
      continue;
    }
    ages.push_back(static_cast<double>(s.at - *(after - 1)) / 1e6);
    if (ages.back() > 300 && ages.size() < 1000000) {
      // What the channel sent last before the reading, to tell a stale value from a misread one.
      const auto& seq = by_channel[s.ip + " " + std::to_string(s.ch)];
      // The large second member sorts after an index sent at exactly s.at, so that send still
      // counts as made before the reading. If the last sent index equals the one read, the unit
      // had sent nothing newer; if they differ, it had already moved on.
      auto last = std::upper_bound(seq.begin(), seq.end(), std::make_pair(s.at, 1 << 30));
      const int last_idx = last == seq.begin() ? -1 : (last - 1)->second;
      std::printf(
          "meters: old reading %.0f ms: %s channel %d at %.3f s into the window (read index %d, last sent %d)\n",
          ages.back(), s.ip.c_str(), s.ch, static_cast<double>(s.at - window_start) / 1e9, s.idx, last_idx);
    }
  }
  std::printf("meters: %zu stamped values sent (%.0f messages/s while streaming)\n", lines,
              static_cast<double>(lines) / (static_cast<double>(last - first) / 1e9));
  std::printf(
      "meters: tessarine CPU %.2f %% of one core with /status once a second, %.2f %% with /status %.1f times a "
      "second\n",
      cpu_dash, cpu_polled, polls / window);
  std::printf("meters: /status reply time p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", percentile(latency, 50),
              percentile(latency, 99), percentile(latency, 100));
  const auto over = std::count_if(ages.begin(), ages.end(), [](double a) { return a > 300; });
  std::printf(
      "meters: age of a meter value in /status over %zu readings (%zu unmatched): p50 %.0f ms, p90 %.0f ms, "
      "p99 %.0f ms, max %.0f ms; %ld readings older than 300 ms\n",
      ages.size(), unmatched, percentile(ages, 50), percentile(ages, 90), percentile(ages, 99), percentile(ages, 100),
      static_cast<long>(over));
}

// Gives the server no unit addresses, so it has to find all 16 itself. Each run builds a new
// network, data folder and server, so nothing learned in one run shortens the next.
void discovery(int runs) {
  for (int run = 0; run < runs; ++run) {
    Tmp tmp;
    ShowNet net({"10.10.1.1/24"});
    Json scenario = {{"name", "bench discovery"}, {"units", Json::array()}};
    const char* models[] = {"AD4Q", "AD4D", "ULXD4D", "ULXD4Q", "QLXD4", "SLXD4", "P10T", "SBC220"};
    for (int i = 0; i < 16; ++i) {
      // Each of the eight models appears twice, at i and i + 8. Both have the same parity and so
      // the same slp setting: AD4Q (0 and 8) has "full", AD4D (1 and 9) has "off".
      scenario["units"].push_back({{"id", "u" + std::to_string(i)},
                                   {"family", "shure"},
                                   {"model", models[i % 8]},
                                   {"ip", "10.10.1." + std::to_string(11 + i)},
                                   {"slp", i % 2 ? "off" : "full"}});
    }
    std::ofstream(tmp.dir / "d.json") << scenario.dump();
    std::vector<std::unique_ptr<UnitNet>> units;
    for (int i = 0; i < 16; ++i) {
      // Unlike in meters(), each unit has a UnitNet and a simulator process of its own; --only
      // picks its entry from the shared scenario file.
      units.push_back(std::make_unique<UnitNet>("u" + std::to_string(i), "10.10.1." + std::to_string(11 + i) + "/24"));
      units.back()->start_sim(tmp.dir / "d.json", {"--only", "u" + std::to_string(i)});
    }
    // The clock starts before the launch, so both times include the server's startup.
    const auto t0 = Steady::now();
    auto tess = start_tessarine(tmp.dir / "data", {});
    const double ready = since(t0);
    // Stays NAN, printed as nan, if the 16 cards aren't all online within 90 s.
    double all = NAN;
    while (since(t0) < 90) {
      Json d = devices(tess->port());
      int n = 0;
      for (auto& [ip, dev] : d.items()) n += dev.value("online", false) ? 1 : 0;
      if (n == 16) {
        all = since(t0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("discovery run %d: tessarine answering after %.2f s, all 16 cards online %.2f s after launch\n",
                run + 1, ready, all);
  }
}

// Pulls and restores one unit's cable `runs` times on the same server. The unit's address is
// given, so the times show how a lost connection is noticed and rebuilt, not how a unit is found.
void cable(int runs) {
  Tmp tmp;
  ShowNet net({"10.10.1.1/24"});
  std::ofstream(tmp.dir / "c.json")
      << R"({"units": [{"id": "rx", "family": "shure", "model": "ULXD4D", "ip": "10.10.1.11", "slp": "off"}]})";
  UnitNet unit("rx", "10.10.1.11/24");
  unit.start_sim(tmp.dir / "c.json", {});
  auto tess = start_tessarine(tmp.dir / "data", {{"SHURE_IPS", "10.10.1.11"}});
  // Polls until the card's state equals `want` and returns the seconds taken, or NAN at the limit.
  // Online needs both the device and its channel 1; a device missing from the reply counts as
  // offline. The 100 ms pause limits how finely the time is resolved.
  auto wait_online = [&](bool want, double limit) -> double {
    const auto t0 = Steady::now();
    while (since(t0) < limit) {
      Json d = devices(tess->port());
      const bool on = d.contains("10.10.1.11") && d["10.10.1.11"].value("online", false) &&
                      d["10.10.1.11"]["channels"].contains("1") &&
                      d["10.10.1.11"]["channels"]["1"].value("online", false);
      if (on == want) return since(t0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return NAN;
  };
  for (int run = 0; run < runs; ++run) {
    // Each run starts from a card that has been online for two seconds, so that the pull hits an
    // established connection and not one still being set up.
    wait_online(true, 30);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    unit.cable(false);
    // The wait starts its own clock on entry, so the time runs from the moment the cable call has
    // returned.
    const double off = wait_online(false, 40);
    unit.cable(true);
    const double back = wait_online(true, 40);
    std::printf("cable run %d: card offline %.2f s after the pull, online again %.2f s after the cable is back\n",
                run + 1, off, back);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string why = enter_private_network();
  if (!why.empty()) {
    std::fprintf(stderr, "shure_net_bench: %s\n", why.c_str());
    return 77;
  }
  // Unset so that the caller's shell can't hand the server addresses, which above all would spoil
  // discovery().
  for (const char* v : {"SHURE_IPS", "LAKE_IP", "HOST_IP"}) ::unsetenv(v);
  std::vector<std::string> what(argv + 1, argv + argc);
  if (what.empty()) what = {"meters", "discovery", "cable"};
  // Parts run in the order given, and a name given twice runs twice. An unknown name ends the
  // program with 2, after the parts before it have run.
  for (const auto& w : what) {
    if (w == "meters")
      meters();
    else if (w == "discovery")
      discovery(3);
    else if (w == "cable")
      cable(3);
    else {
      std::fprintf(stderr, "unknown part %s (meters, discovery, cable)\n", w.c_str());
      return 2;
    }
    // Shows each part's figures as soon as it is done, even when the output goes to a pipe or a
    // file.
    std::fflush(stdout);
  }
  return 0;
}
