// Live-mode figures of the Sennheiser SSC client against simulated receivers, all inside a
// private network namespace of this process (see tests/net/show_net.h): 64 SSC v1 receivers
// (2 channels, subscribed, their values stamped with the send time) and 16 SSC v2 receivers
// (4 channels over HTTPS) on one rack namespace. Prints the time until every card is online,
// tessarine's CPU with a dashboard's load, and the age of an SSC v1 value in /status.
// Usage: senn_net_bench [seconds of each window, default 30] [all|v1|v2], as root.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/net/show_net.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tools/bench/net_bench.h"

namespace {

using namespace tess::testing;
using namespace tess::testing::net;
namespace fs = std::filesystem;
using namespace tess::bench;

// Not const, because the second argument can set one group to zero. Addresses run from .101 for v1
// and from .201 for v2, so more than 100 v1 units would run into the v2 block.
int V1_UNITS = 64, V2_UNITS = 16;

// Wall time in hundredths of a second, the unit the stamps are compared in. It uses the system
// clock because a stamp is made in another process.
long long wall_cs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 10;
}

}  // namespace

int main(int argc, char** argv) {
  // This has to come before any socket or child process, so that the simulator and the server
  // start inside the private network. Exit code 77 is what test harnesses such as Automake read as
  // skipped.
  const std::string why = enter_private_network();
  if (!why.empty()) {
    std::fprintf(stderr, "senn_net_bench: %s\n", why.c_str());
    return 77;
  }
  // Child processes inherit the environment, so settings from the caller's shell are removed and
  // the server gets just those in o.env.
  for (const char* v : {"SHURE_IPS", "LAKE_IP", "HOST_IP", "SENNHEISER_IPS", "SENN_SSC_TCP", "SENN_SSCV2_PASS"})
    ::unsetenv(v);
  const double window = argc > 1 ? std::atof(argv[1]) : 30;
  const std::string only = argc > 2 ? argv[2] : "all";
  if (only == "v1") V2_UNITS = 0;
  if (only == "v2") V1_UNITS = 0;

  // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char t[] = "/tmp/tess-senn-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(t);
  fs::create_directories(dir / "data");
  // One self-signed certificate serves all v2 units. With -nodes the key has no passphrase, so it
  // can be loaded unattended.
  if (run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-days", "2", "-subj", "/CN=ew-dx", "-keyout", (dir / "k.pem").string(), "-out",
           (dir / "c.pem").string()}) != 0) {
    std::fprintf(stderr, "senn_net_bench: openssl could not make a certificate\n");
    return 1;
  }
  {
    // The block ends before the folder is removed: the server, the rack and the network are
    // destroyed in that order, the reverse of their declaration.
    ShowNet net({"10.10.1.1/24"});
    Json scenario = {{"name", "bench 64 v1 + 16 v2"}, {"units", Json::array()}};
    std::string ips;
    for (int i = 0; i < V1_UNITS; ++i) {
      const std::string ip = "10.10.1." + std::to_string(101 + i);
      scenario["units"].push_back({{"id", "v1_" + std::to_string(i)},
                                   {"family", "sennheiser_ssc"},
                                   {"ip", ip},
                                   {"stamp", true},
                                   {"channels", Json::array({Json{{"name", "A"}}, Json{{"name", "B"}}})}});
      ips += (ips.empty() ? "" : ",") + ip;
    }
    for (int i = 0; i < V2_UNITS; ++i) {
      const std::string ip = "10.10.1." + std::to_string(201 + i);
      // The password here must equal v2_pass in sennheiser.json below. The number of channel
      // objects must match the factor 4 in want.
      scenario["units"].push_back(
          {{"id", "v2_" + std::to_string(i)},
           {"family", "sennheiser_ssc"},
           {"ip", ip},
           {"protocol", "v2"},
           {"password", "bench"},
           {"cert", (dir / "c.pem").string()},
           {"key", (dir / "k.pem").string()},
           {"channels", Json::array({Json::object(), Json::object(), Json::object(), Json::object()})}});
      ips += (ips.empty() ? "" : ",") + ip;
    }
    std::ofstream(dir / "bench.json") << scenario.dump();
    std::ofstream(dir / "data" / "sennheiser.json") << Json{{"v2_user", "api"}, {"v2_pass", "bench"}}.dump();
    UnitNet rack("rack", "10.10.1.100/24");
    // Every unit address is put on the one rack before the simulator starts.
    for (int i = 0; i < V1_UNITS; ++i) rack.add_address("10.10.1." + std::to_string(101 + i) + "/24");
    for (int i = 0; i < V2_UNITS; ++i) rack.add_address("10.10.1." + std::to_string(201 + i) + "/24");
    rack.start_sim(dir / "bench.json", {});

    ServerProcess::Options o;
    o.demo = false;
    o.data_dir = dir / "data";
    o.env = {{"SENNHEISER_IPS", ips}, {"SENN_MDNS", "0"}, {"LAKE_IP", "10.10.1.254"}};
    auto tess = std::make_unique<ServerProcess>(o);
    // With the default counts this is 64 * 2 + 16 * 4 = 192 channels.
    const int want = V1_UNITS * 2 + V2_UNITS * 4;
    const auto t0 = Steady::now();
    // Gives up after 120 s. The 200 ms pause limits how finely the start time is resolved.
    while (since(t0) < 120 && online_channels(devices(tess->port())) < want)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("senn: %d SSC v1 and %d SSC v2 receivers\n", V1_UNITS, V2_UNITS);
    std::printf("senn: %d of %d channels online %.1f s after start\n", online_channels(devices(tess->port())), want,
                since(t0));
    // A shortfall prints what is needed to find the cause, and the measurements still go ahead
    // with the channels that are online.
    if (online_channels(devices(tess->port())) < want) {
      auto r = fetch(tess->port(), "GET", "/status");
      const Json st = Json::parse(r.body, nullptr, false);
      if (st.is_object() && st.contains("backends")) std::printf("senn: backends %s\n", st["backends"].dump().c_str());
      for (auto& [ip, dev] : st["devices"].items())
        if (online_channels(Json{{ip, dev}}) < static_cast<int>(dev["channels"].size()) || dev["channels"].empty())
          std::printf("senn: not all online: %s %s\n", ip.c_str(), dev.dump().c_str());
      std::ifstream log(dir / "data" / "debug.log");
      std::printf("senn: debug.log:\n%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // run() returns when the 10 s recording is over, so the profiling stays out of the CPU windows
    // below.
    if (const char* perf = std::getenv("SENN_BENCH_PERF"))
      run({"/usr/bin/perf", "record", "-F", "999", "-g", "-o", perf, "-p", std::to_string(tess->pid()), "--", "sleep",
           "10"});
    double c0 = cpu_seconds(tess->pid());
    auto w0 = Steady::now();
    while (since(w0) < window) {
      devices(tess->port());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Divides by the time really elapsed, since the last sleep can overrun the window. The figure
    // covers the server process alone, and several busy threads can take it above 100.
    const double cpu_dash = (cpu_seconds(tess->pid()) - c0) / since(w0) * 100;

    std::vector<double> ages;
    std::mt19937 rng(7);
    // Uneven gaps, 100 ms on average, keep the polls from falling into step with the senders. The
    // fixed seed repeats the same gaps in every run.
    std::uniform_int_distribution<int> gap(50, 150);
    int polls = 0;
    w0 = Steady::now();
    c0 = cpu_seconds(tess->pid());
    while (since(w0) < window) {
      Json d = devices(tess->port());
      const long long now = wall_cs();  // after the whole reply arrived: an upper bound of the age
      ++polls;
      for (auto& [ip, dev] : d.items()) {
        if (dev.value("model", "") != "Sennheiser (SSC)") continue;
        for (auto& [ch, c] : dev["channels"].items()) {
          const std::string f = c.value("frequency", "");
          // A stamped frequency reads 500. followed by three digits, the hundredths of a second
          // modulo 1000. Seven characters are needed for substr(4, 3) to get all three.
          if (f.rfind("500.", 0) != 0 || f.size() < 7) continue;
          const long long stamp = std::stoll(f.substr(4, 3));
          // Adding 1000 handles a stamp from before the counter wrapped: now 5 and stamp 990 give
          // 15, that is 150 ms. The result lies between 0 and 9990 ms.
          ages.push_back(static_cast<double>(((now % 1000) - stamp + 1000) % 1000) * 10.0);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
    }
    const double cpu_polled = (cpu_seconds(tess->pid()) - c0) / since(w0) * 100;
    std::printf(
        "senn: tessarine CPU %.2f %% of one core with /status once a second, %.2f %% with /status %.1f times a "
        "second\n",
        cpu_dash, cpu_polled, polls / window);
    // percentile() takes a copy, so ages keeps its order, and the 100th is the largest value. A
    // run with v2 alone has no stamped units, and percentile() returns NAN for an empty list.
    std::printf(
        "senn: age of an SSC v1 value in /status over %zu readings: p50 %.0f ms, p90 %.0f ms, p99 %.0f ms, max %.0f "
        "ms\n",
        ages.size(), percentile(ages, 50), percentile(ages, 90), percentile(ages, 99), percentile(ages, 100));
    rack.stop_sim();
  }
  // With an error code remove_all() does not throw, so a leftover folder does not change the exit
  // code.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
