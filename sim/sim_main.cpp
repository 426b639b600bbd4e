// tessarine-sim: plays a scenario of simulated gear on the addresses it names.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/families.h"
#include "sim/module.h"
#include "sim/scenario.h"
#include "sim/timeline.h"

namespace {

// A type a signal handler may write; volatile makes the main loop read it afresh on each pass.
volatile std::sig_atomic_t STOP = 0;
void on_signal(int) {
  STOP = 1;
}

const char* USAGE =
    "usage: tessarine-sim SCENARIO.json [options]\n"
    "  --check             read and check the scenario, print its units, start nothing\n"
    "  --only ID[,ID...]   run only these units (and their events)\n"
    "  --ip ID=ADDRESS     put a unit on another address than the scenario's\n"
    "  --stamp-log FILE    write the send time of every stamped meter value to FILE\n";

// Empty parts are dropped, so "a,,b," gives "a" and "b".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t at = s.find(sep, start);
    const std::string part = s.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!part.empty()) out.push_back(part);
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tess::sim;
  std::string file;
  std::vector<std::string> only;
  std::vector<std::pair<std::string, std::string>> moves;
  RunOptions opts;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value, so the option loop does not read it as an argument of its own.
    // Ends the program with status 2 when nothing follows.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n" << USAGE;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--check") {
      check = true;
    } else if (a == "--only") {
      for (auto& id : split(value(), ',')) only.push_back(id);
    } else if (a == "--ip") {
      const std::string v = value();
      // Splits at the first "=". An empty ID is refused here; the address is not looked at yet.
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "--ip expects ID=ADDRESS\n";
        return 2;
      }
      moves.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--stamp-log") {
      opts.stamp_log = value();
    } else if (a == "-h" || a == "--help") {
      std::cout << USAGE;
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "unknown option " << a << "\n" << USAGE;
      return 2;
    } else if (file.empty()) {
      file = a;
    } else {
      std::cerr << USAGE;
      return 2;
    }
  }
  if (file.empty()) {
    std::cerr << USAGE;
    return 2;
  }

  Registry registry;
  add_families(registry);

  Scenario s;
  std::map<std::string, std::unique_ptr<Module>> modules;
  try {
    s = load_scenario(file);
    // Filtering comes before the moves, so --ip for a unit that --only left out ends in the error
    // below.
    if (!only.empty()) keep_only(s, only);
    for (const auto& [id, ip] : moves) {
      bool found = false;
      for (auto& u : s.units) {
        if (u.id == id) {
          // Changed before build_modules gets the scenario, so the modules are built with the new
          // address.
          u.def["ip"] = ip;
          found = true;
        }
      }
      if (!found) throw ScenarioError("--ip: no unit \"" + id + "\" in the scenario");
    }
    modules = build_modules(s, registry, opts);
  } catch (const ScenarioError& e) {
    // Scenario errors end with status 1, wrong usage with 2.
    std::cerr << "tessarine-sim: " << e.what() << "\n";
    return 1;
  }
  std::printf("[sim] scenario \"%s\": %zu units, %zu events\n", s.name.c_str(), s.units.size(), s.events.size());
  for (const auto& u : s.units) {
    std::printf("[sim]   %-12s %-8s %-16s %s\n", u.id.c_str(), u.family.c_str(), u.def.value("ip", "").c_str(),
                u.def.value("model", "").c_str());
  }
  std::fflush(stdout);
  // The modules are already built at this point, so --check also catches errors found while
  // building them, but no module has been started.
  if (check) return 0;

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // Otherwise, writing to a connection the client has closed would end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The pointers are borrowed: modules owns the objects and, declared earlier, outlives this map.
  std::map<std::string, Module*> by_unit;
  for (const auto& u : s.units) by_unit[u.id] = modules.at(u.family).get();
  for (auto& [family, m] : modules) m->start();

  Timeline timeline(s.events);
  // Created after the modules have started, so start-up time does not count towards event times.
  Clock clock;
  while (!STOP) {
    const double t = clock.now();
    for (const auto& e : timeline.due(t)) {
      std::printf("[sim] t=%.1f %s: %s\n", e.at, e.unit.c_str(), e.kind.c_str());
      std::fflush(stdout);
      by_unit.at(e.unit)->apply(e);
    }
    // Checked after the due events, so one at exactly the duration still runs. A duration of 0
    // runs until a signal arrives.
    if (s.duration > 0 && t >= s.duration) break;
    // An event can be late by about this step.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& [family, m] : modules) m->stop();
  std::printf("[sim] stopped\n");
  return 0;
}
