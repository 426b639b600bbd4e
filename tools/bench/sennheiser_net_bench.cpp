// Live-mode figures of the G3 and EM 3732-II clients against simulated units, all inside a
// private network namespace of this process (see tests/net/show_net.h): 48 G3 units (meter
// bursts every 100 ms, push renewed every second) and 16 EM 3732-II racks (two channels,
// meters 12 a second each, multicast answers too) on the host's /24, found by the sweeps.
// Prints the time until every card is on air and tessarine's CPU with one /status a second.
// Usage: sennheiser_net_bench, as root.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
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
using tess::bench::cpu_seconds;
using tess::bench::since;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tess::bench::Steady;

constexpr int G3_UNITS = 48, RACKS = 16;

int on_air(int port) {
  auto r = fetch(port, "GET", "/status");
  Json s = Json::parse(r.body, nullptr, false);
  int n = 0;
  if (!s.is_object() || !s.contains("devices")) return 0;
  for (auto& [ip, dev] : s["devices"].items())
    for (auto& [ch, c] : dev["channels"].items()) n += c.value("tx", false) ? 1 : 0;
  return n;
}

}  // namespace

int main() {
  if (const std::string why = enter_private_network(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  char t[] = "/tmp/tess-senn-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(t);
  fs::create_directories(dir / "data");
  {
    ShowNet net({"10.10.1.1/24"});
    Json scenario = {{"name", "bench sennheiser"}, {"units", Json::array()}};
    std::vector<std::string> addrs;
    for (int i = 0; i < G3_UNITS; ++i) {
      addrs.push_back("10.10.1." + std::to_string(101 + i));
      scenario["units"].push_back({{"id", "g" + std::to_string(i)},
                                   {"family", "sennheiser_g3"},
                                   {"model", "EM 300 G3"},
                                   {"ip", addrs.back()},
                                   {"name", "G3 " + std::to_string(i)},
                                   {"frequency", 520 + i * 0.2}});
    }
    for (int i = 0; i < RACKS; ++i) {
      addrs.push_back("10.10.1." + std::to_string(201 + i));
      scenario["units"].push_back(
          {{"id", "r" + std::to_string(i)},
           {"family", "sennheiser_3k"},
           {"ip", addrs.back()},
           {"channels", {{{"name", "A"}, {"frequency", 700 + i}}, {{"name", "B"}, {"frequency", 700.5 + i}}}}});
    }
    std::ofstream(dir / "bench.json") << scenario.dump();
    UnitNet rack("rack", addrs[0] + "/24");
    for (size_t i = 1; i < addrs.size(); ++i) rack.add_address(addrs[i] + "/24");
    rack.start_sim(dir / "bench.json", {});

    ServerProcess::Options o;
    o.demo = false;
    o.data_dir = dir / "data";
    o.env = {{"LAKE_IP", "10.10.1.254"}};
    ServerProcess tess(o);
    const int want = G3_UNITS + 2 * RACKS;
    const auto t0 = Steady::now();
    int seen = 0;
    while (since(t0) < 60 && (seen = on_air(tess.port())) < want)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("cards on air: %d of %d after %.1f s\n", seen, want, since(t0));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double window = 30;
    const double c0 = cpu_seconds(tess.pid());
    const auto w0 = Steady::now();
    while (since(w0) < window) {
      on_air(tess.port());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf("tessarine CPU over %.0f s with one /status a second: %.2f %% of a core\n", window,
                (cpu_seconds(tess.pid()) - c0) / since(w0) * 100);
    std::printf("cards on air at the end: %d of %d\n", on_air(tess.port()), want);
    rack.stop_sim();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
