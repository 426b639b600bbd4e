/*
 * Reads scenario text into units and events and refuses a wrong frame with an error that names the
 * place. The key readers share one pattern: a missing key gives the default, and a present key
 * must have the right type and range. Parsing takes units first, because their ids are what the
 * events are checked against. Each unit and event also carries its whole JSON object along, so
 * that a module can read its own keys later. Narrowing to chosen units works on the parsed result.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace tess::sim {

namespace {

// An empty where stands for the top level: "duration" stays "duration", while "units[0]" and "id"
// give "units[0].id".
std::string at(const std::string& where, const std::string& key) {
  return where.empty() ? key : where + "." + key;
}

}  // namespace

double num_key(const Json& obj, const std::string& key, double def, const std::string& where, double lo, double hi) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (!it->is_number()) throw ScenarioError(at(where, key) + ": expected a number");
  const double v = it->get<double>();
  // Both limits are themselves allowed. NaN compares false with everything and would slip past the
  // two range tests, hence isfinite.
  if (!std::isfinite(v) || v < lo || v > hi) {
    std::ostringstream m;
    m << at(where, key) << ": " << v << " is outside " << lo << " to " << hi;
    throw ScenarioError(m.str());
  }
  return v;
}

int int_key(const Json& obj, const std::string& key, int def, const std::string& where, int lo, int hi) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  // The test is on the JSON type, so 5.0 is refused although its value is whole.
  if (!it->is_number_integer()) throw ScenarioError(at(where, key) + ": expected a whole number");
  // Read wider than int so that a value like 5000000000 is reported as out of range instead of
  // being narrowed first.
  const long long v = it->get<long long>();
  if (v < lo || v > hi) {
    throw ScenarioError(at(where, key) + ": " + std::to_string(v) + " is outside " + std::to_string(lo) + " to " +
                        std::to_string(hi));
  }
  return static_cast<int>(v);
}

std::string text_key(const Json& obj, const std::string& key, const std::string& def, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (!it->is_string()) throw ScenarioError(at(where, key) + ": expected a text");
  return it->get<std::string>();
}

FreqWrites freq_writes_key(const Json& obj, const std::string& where) {
  const std::string v = text_key(obj, "freq_writes", "accept", where);
  if (v == "accept") return FreqWrites::accept;
  if (v == "refuse") return FreqWrites::refuse;
  if (v == "ignore") return FreqWrites::ignore;
  throw ScenarioError(at(where, "freq_writes") + ": expected \"accept\", \"refuse\" or \"ignore\"");
}

bool bool_key(const Json& obj, const std::string& key, bool def, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (!it->is_boolean()) throw ScenarioError(at(where, key) + ": expected true or false");
  return it->get<bool>();
}

// Looks at one level only; nested objects need their own call with their own where.
void only_keys(const Json& obj, const std::vector<std::string>& allowed, const std::string& where) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
      throw ScenarioError(at(where, it.key()) + ": unknown key");
    }
  }
}

Scenario parse_scenario(const std::string& text) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw ScenarioError(std::string("not valid JSON: ") + e.what());
  }
  if (!root.is_object()) throw ScenarioError("the scenario must be a JSON object");
  only_keys(root, {"name", "description", "duration", "units", "events"}, "");
  Scenario s;
  s.name = text_key(root, "name", "", "");
  // The text is dropped; the call only refuses a description of another type.
  text_key(root, "description", "", "");
  s.duration = num_key(root, "duration", 0, "", 0, 1e7);

  auto units = root.find("units");
  if (units == root.end() || !units->is_array() || units->empty()) {
    throw ScenarioError("units: expected a list of at least one unit");
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < units->size(); ++i) {
    const Json& u = (*units)[i];
    const std::string where = "units[" + std::to_string(i) + "]";
    if (!u.is_object()) throw ScenarioError(where + ": expected an object");
    UnitDef def;
    def.where = where;
    def.id = text_key(u, "id", "", where);
    def.family = text_key(u, "family", "", where);
    if (def.id.empty()) throw ScenarioError(where + ".id: every unit needs an id");
    if (def.family.empty()) throw ScenarioError(where + ".family: every unit needs a family");
    // insert gives false for an id already seen, so the error names the later of two equal units.
    if (!ids.insert(def.id).second) throw ScenarioError(where + ".id: \"" + def.id + "\" is used twice");
    def.def = u;
    s.units.push_back(std::move(def));
  }

  auto events = root.find("events");
  if (events != root.end()) {
    if (!events->is_array()) throw ScenarioError("events: expected a list");
    for (size_t i = 0; i < events->size(); ++i) {
      const Json& e = (*events)[i];
      const std::string where = "events[" + std::to_string(i) + "]";
      if (!e.is_object()) throw ScenarioError(where + ": expected an object");
      Event ev;
      ev.where = where;
      // Presence is tested apart because the default of 0 would turn a forgotten time into an
      // event at the start.
      if (!e.contains("at")) throw ScenarioError(where + ".at: every event needs a time");
      ev.at = num_key(e, "at", 0, where, 0, 1e7);
      ev.unit = text_key(e, "unit", "", where);
      ev.kind = text_key(e, "kind", "", where);
      if (ev.kind.empty()) throw ScenarioError(where + ".kind: every event needs a kind");
      // A missing unit key reads as an empty id, which also fails here since empty unit ids were
      // refused above.
      if (!ids.count(ev.unit)) throw ScenarioError(where + ".unit: no unit \"" + ev.unit + "\"");
      ev.args = e;
      s.events.push_back(std::move(ev));
    }
    // Sorting comes after the loop, so where still gives the place in the file: an event written
    // first stays "events[0]" even if it plays last.
    std::stable_sort(s.events.begin(), s.events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  }
  return s;
}

Scenario load_scenario(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ScenarioError(file.string() + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  try {
    return parse_scenario(text.str());
  } catch (const ScenarioError& e) {
    // Puts the path in front, as in "rig.json: units[0].id: ...". The error for an unreadable file
    // is thrown outside this try and so gets the path once.
    throw ScenarioError(file.string() + ": " + e.what());
  }
}

// All ids are checked before anything is removed, so a throw leaves the scenario as it was. An
// empty list passes the check and removes every unit and event.
void keep_only(Scenario& s, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (std::none_of(s.units.begin(), s.units.end(), [&](const UnitDef& u) { return u.id == id; })) {
      throw ScenarioError("no unit \"" + id + "\" in the scenario");
    }
  }
  auto wanted = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  std::erase_if(s.units, [&](const UnitDef& u) { return !wanted(u.id); });
  // Events must go with their units, or build_modules would meet an event whose unit is no longer
  // listed.
  std::erase_if(s.events, [&](const Event& e) { return !wanted(e.unit); });
}

}  // namespace tess::sim
