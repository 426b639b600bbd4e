// What the live-mode benchmarks share: a process's CPU time, the devices of /status, online
// channels and percentiles.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_client.h"

namespace tess::bench {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

inline double since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// User plus system CPU seconds of a process.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  // Fields after the name: state is 0, utime is 11, stime is 12.
  return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline Json devices(int port) {
  auto r = testing::fetch(port, "GET", "/status");
  Json s = Json::parse(r.body, nullptr, false);
  return s.is_object() && s.contains("devices") ? s["devices"] : Json::object();
}

inline int online_channels(const Json& d) {
  int n = 0;
  for (auto& [ip, dev] : d.items()) {
    for (auto& [ch, c] : dev["channels"].items()) n += c.value("online", false) ? 1 : 0;
  }
  return n;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i =
      std::min(v.size() - 1, static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1);
  return v[i];
}

}  // namespace tess::bench
