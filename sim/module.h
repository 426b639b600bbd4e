// One protocol family of simulated gear, and the registry that finds a family by name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/scenario.h"

namespace tess::sim {

struct RunOptions {
  std::string stamp_log;  // file for the send times of stamped meter values; empty: none
};

class Module {
 public:
  virtual ~Module() = default;
  // Checks the unit's keys and takes it on; throws ScenarioError naming the bad key.
  virtual void add_unit(const UnitSpec& unit) = 0;
  // Checks an event aimed at one of this module's units (before anything starts).
  virtual void check_event(const Event& event) = 0;
  // Opens the units' sockets and starts the module's own thread.
  virtual void start() = 0;
  // Applies an event that has come due; called from the scenario's thread.
  virtual void apply(const Event& event) = 0;
  virtual void stop() = 0;
};

using ModuleFactory = std::function<std::unique_ptr<Module>(const RunOptions&)>;

class Registry {
 public:
  void add(const std::string& family, ModuleFactory make) { factories_[family] = std::move(make); }
  // Null for an unknown family.
  std::unique_ptr<Module> make(const std::string& family, const RunOptions& opts) const;
  std::vector<std::string> families() const;

 private:
  std::map<std::string, ModuleFactory> factories_;
};

// Hands every unit and event of the scenario to the module of its family; throws
// ScenarioError for an unknown family or a unit or event its module refuses.
std::map<std::string, std::unique_ptr<Module>> build_modules(const Scenario& s, const Registry& reg,
                                                             const RunOptions& opts);

}  // namespace tess::sim
