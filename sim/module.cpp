/*
 * Turns a checked scenario into modules that hold their units. The registry maps a family name to
 * a factory, and the build makes a module at the first unit of its family and reuses it for later
 * ones. Events are checked only once every unit is placed, and no module is started here.
 */
#include "sim/module.h"

namespace tess::sim {

std::unique_ptr<Module> Registry::make(const std::string& family, const RunOptions& opts) const {
  auto it = factories_.find(family);
  return it == factories_.end() ? nullptr : it->second(opts);
}

std::vector<std::string> Registry::families() const {
  std::vector<std::string> out;
  for (const auto& [name, f] : factories_) out.push_back(name);
  return out;
}

std::map<std::string, std::unique_ptr<Module>> build_modules(const Scenario& s, const Registry& reg,
                                                             const RunOptions& opts) {
  std::map<std::string, std::unique_ptr<Module>> mods;
  std::map<std::string, std::string> family_of;
  for (const auto& u : s.units) {
    auto it = mods.find(u.family);
    if (it == mods.end()) {
      auto m = reg.make(u.family, opts);
      if (!m) {
        std::string known;
        for (const auto& f : reg.families()) known += (known.empty() ? "" : ", ") + f;
        throw ScenarioError(u.where + ".family: unknown family \"" + u.family + "\" (known: " + known + ")");
      }
      it = mods.emplace(u.family, std::move(m)).first;
    }
    it->second->add_unit(u);
    family_of[u.id] = u.family;
  }
  // Both at() lookups need each event to name a listed unit, which parse_scenario and keep_only
  // ensure; a stray id would throw std::out_of_range, not ScenarioError.
  for (const auto& e : s.events) mods.at(family_of.at(e.unit))->check_event(e);
  return mods;
}

}  // namespace tess::sim
